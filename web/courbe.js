// The chart's data, apart from the page: the replies in the order they came,
// each with its time in seconds by the server's tick counts and the clock
// time the page got it, the channels read from them, and the CSV of what
// the chart shows. Nothing here touches the page.
(function (root) {
  'use strict';
  const L = root.Lanquet5;

  // One value read from every reply. Its name heads its CSV column, so it
  // stays plain ASCII; its label is what the page shows; it has no unit.
  function channel(index, width, order, label) {
    const name = width === 2 ? 'octets' + index + '-' + (index + 1) + '_' + order : 'octet' + index;
    if (!label) {
      label = width === 2
        ? 'Octets ' + index + '-' + (index + 1) + (order === 'be' ? ' (poids fort d\u2019abord)' : ' (poids faible d\u2019abord)')
        : 'Octet ' + index;
    }
    return { name: name, label: label, unit: '', index: index, width: width, order: width === 2 ? order : 'le' };
  }

  // A channel the relay described: its CSV column is headed as the other
  // readers head it, "nom (unité)", or the name alone.
  function voie(v) {
    return { name: v.unite ? v.nom + ' (' + v.unite + ')' : v.nom, label: v.nom, unit: v.unite, index: v.first,
             first: v.first, last: v.last, big: v.big, a: v.a, b: v.b };
  }

  // The value axis' label, and each curve's: one unit on the axis when all
  // the curves shown share it, else each curve's own beside its name.
  function labels(channels) {
    const units = new Set(channels.map((ch) => ch.unit));
    const shared = units.size === 1 && channels[0].unit ? channels[0].unit : null;
    return {
      axis: shared ? 'valeur (' + shared + ')' : 'valeur',
      series: channels.map((ch) => (shared || !ch.unit ? ch.label : ch.label + ' (' + ch.unit + ')')),
    };
  }

  // A value as the page's table and its CSV write it: a raw byte or pair
  // as the integer it is, a channel's value as the other readers write it.
  function text(ch, v, digits) { return ch.a === undefined ? String(v) : L.formatG(v, digits); }

  // The simulated interface's meaning of the bytes, under short names.
  const presetNames = ['numero', 'voie0', 'voie1', 'voie2', 'voie3', 'voie4', 'voie5'];
  function presetChannels() {
    return L.presets.map((p, n) => Object.assign(channel(p.index, p.width, p.order, p.label),
                                                 { name: presetNames[n] }));
  }

  // Ticks are milliseconds on the server's clock, so the time axis follows
  // the measurements, not the network's delays. A tick that goes back (a gap
  // of half the 32-bit range or more) is another clock: the history starts
  // again there.
  class Historique {
    constructor(keepSeconds, maxPoints) {
      this.keepMs = keepSeconds * 1000;
      this.maxPoints = maxPoints;
      this.clear();
    }

    clear() {
      this.ms = [];       // since the first reply kept, whole milliseconds
      this.ticks = [];
      this.replies = [];
      this.heures = [];   // when the page got each, ms since 1970 (UTC)
      this.start = 0;     // points before it are dropped, removed in batches
      this.originMs = 0;
    }

    get length() { return this.ms.length - this.start; }

    // Adds a record; true when the history started again with it.
    add(r) {
      let at = 0, restarted = false;
      if (this.length > 0) {
        const gap = L.tickGap(this.ticks[this.ticks.length - 1], r.tick);
        if (gap >= 0x80000000) {
          this.clear();
          restarted = true;
        } else {
          at = this.ms[this.ms.length - 1] + gap;
        }
      }
      this.ms.push(at);
      this.ticks.push(r.tick);
      this.replies.push(r.reply);
      this.heures.push(r.heure);
      while (this.length > this.maxPoints || at - this.ms[this.start] > this.keepMs) ++this.start;
      if (this.start > 1024 && this.start * 2 > this.ms.length) {
        this.ms.splice(0, this.start);
        this.ticks.splice(0, this.start);
        this.replies.splice(0, this.start);
        this.heures.splice(0, this.start);
        this.start = 0;
      }
      return restarted;
    }

    // The last `seconds` of history: the time axis in seconds since the
    // first reply kept, the ticks, the replies and when they came.
    view(seconds) {
      const end = this.ms.length;
      let lo = this.start;
      if (end > lo) {
        // The first point no older than `seconds` before the last one.
        const from = this.ms[end - 1] - seconds * 1000;
        let hi = end - 1;
        while (lo < hi) {
          const mid = (lo + hi) >> 1;
          if (this.ms[mid] < from) lo = mid + 1; else hi = mid;
        }
      }
      return { xs: this.ms.slice(lo, end).map((v) => v / 1000), ticks: this.ticks.slice(lo, end),
               replies: this.replies.slice(lo, end), heures: this.heures.slice(lo, end) };
    }
  }

  // The chart's data: the time axis, then one array per channel.
  function columns(view, channels) {
    return [view.xs, ...channels.map((ch) => view.replies.map((r) => L.readValue(r, ch)))];
  }

  // "YYYY-MM-DDTHH:MM:SS.mmmZ", as toISOString() writes it.
  function heure(ms) { return Number.isFinite(ms) ? new Date(ms).toISOString() : ''; }

  // The rows of a view whose time lies in [from, to] (either may be null),
  // as comma-separated values under a header of the channels' names. The
  // receive time is the page's clock in UTC, as the other readers write it.
  function csv(view, channels, from, to) {
    const lines = [['temps_s', 'tick', 'heure_utc', ...channels.map((ch) => ch.name)].join(',')];
    view.xs.forEach((x, i) => {
      if ((from !== null && from !== undefined && x < from) || (to !== null && to !== undefined && x > to)) return;
      const r = view.replies[i];
      lines.push([x.toFixed(3), view.ticks[i], heure(view.heures[i]),
                  ...channels.map((ch) => text(ch, L.readValue(r, ch), 10))].join(','));
    });
    return lines.join('\r\n') + '\r\n';
  }

  // The channels an address asks for: rows of the page's table by their
  // number from 0 (whichever list it offers then: the simulator's, or the
  // relay's when it comes), and bytes added by hand by their CSV name.
  // Anything else is dropped, and so is a repeat; null when nothing usable
  // is left, so that the page's own choice stands.
  const MAX_ASKED = 64;
  function parseVoies(text) {
    if (typeof text !== 'string' || !text) return null;
    const rows = [], added = [];
    for (const token of text.split(',').slice(0, MAX_ASKED)) {
      let m;
      if (/^(0|[1-9][0-9]?)$/.test(token)) {
        const n = Number(token);
        if (!rows.includes(n)) rows.push(n);
      } else if ((m = /^octet([0-9]{1,2})$/.exec(token)) && Number(m[1]) < L.REPLY_LEN) {
        added.push(channel(Number(m[1]), 1, 'le'));
      } else if ((m = /^octets([0-9]{1,2})-([0-9]{1,2})_(le|be)$/.exec(token)) &&
                 Number(m[2]) === Number(m[1]) + 1 && Number(m[2]) < L.REPLY_LEN) {
        added.push(channel(Number(m[1]), 2, m[3]));
      }
    }
    const unique = added.filter((ch, n) => added.findIndex((o) => o.name === ch.name) === n);
    return rows.length || unique.length ? { rows: rows, added: unique } : null;
  }

  // The inverse: what an address says for these rows and channels.
  function voiesText(rows, added) { return rows.map(String).concat(added.map((ch) => ch.name)).join(','); }

  L.courbe = { channel, voie, labels, text, presetChannels, Historique, columns, csv, parseVoies, voiesText };
})(typeof window !== 'undefined' ? window : globalThis);
