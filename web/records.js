// The server's stream as the page sees it. websockify hands over whatever it
// read from the TCP connection as one binary frame, so a record may arrive in
// pieces or several to a frame; the MQTT relay publishes each record as one
// message, byte for byte, and says in a text of its own whether the stream
// flows. Nothing here touches the page, so the same code can be tried on its
// own with chunks cut any way.
(function (root) {
  'use strict';

  const RECORD_LEN = 18;  // a zero, the tick count, the 13 reply bytes
  const REPLY_OFFSET = 5;
  const REPLY_LEN = 13;
  // A busy server's text is one short line; anything longer is not worth
  // keeping all of.
  const TEXT_MAX = 1024;

  // Every record opens with a zero byte; the busy reply opens with a letter.
  // The first byte of a connection tells which of the two it is carrying.
  class RecordStream {
    constructor() {
      this.pending = new Uint8Array(RECORD_LEN);
      this.fill = 0;
      this.kind = null;  // null until a byte arrives, then 'records' or 'text'
      this.textBytes = [];
    }

    // The records this chunk completes, in order of arrival.
    push(chunk) {
      const bytes = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
      const done = [];
      if (bytes.length === 0) return done;
      if (this.kind === null) this.kind = bytes[0] === 0 ? 'records' : 'text';
      if (this.kind === 'text') {
        const room = TEXT_MAX - this.textBytes.length;
        for (let i = 0; i < bytes.length && i < room; ++i) this.textBytes.push(bytes[i]);
        return done;
      }
      let i = 0;
      while (i < bytes.length) {
        const n = Math.min(RECORD_LEN - this.fill, bytes.length - i);
        this.pending.set(bytes.subarray(i, i + n), this.fill);
        this.fill += n;
        i += n;
        if (this.fill === RECORD_LEN) {
          done.push(parseRecord(this.pending));
          this.fill = 0;
        }
      }
      return done;
    }

    // Bytes of a record not yet complete.
    get partial() { return this.fill; }

    get text() { return decodeText(Uint8Array.from(this.textBytes)); }
  }

  function parseRecord(b) {
    // The tick count is little-endian; >>> 0 keeps it unsigned past 2^31.
    const tick = (b[1] | (b[2] << 8) | (b[3] << 16) | (b[4] << 24)) >>> 0;
    return { tick: tick, reply: b.slice(REPLY_OFFSET, REPLY_OFFSET + REPLY_LEN) };
  }

  // A message from the relay's packet topic: one whole record or nothing
  // worth showing.
  function parsePacket(bytes) {
    if (bytes.length !== RECORD_LEN || bytes[0] !== 0) return null;
    return parseRecord(bytes);
  }

  // The relay's retained state, in UTF-8: "en ligne", "interface muette"
  // (no packet from the server for a while), "occupé" followed by the
  // server's busy text, or "hors ligne". An empty message is a state taken
  // back; anything else is shown as it came, unless it is longer than any
  // state: that is not decoded at all.
  const RELAY_STATES = [['en ligne', 'en-ligne'], ['interface muette', 'muette'], ['occupé', 'occupe'],
                        ['hors ligne', 'hors-ligne']];
  const RELAY_STATE_MAX = TEXT_MAX + 64;
  function readRelayState(bytes) {
    if (bytes.length > RELAY_STATE_MAX) {
      return { code: 'inconnu', detail: '(message illisible de ' + bytes.length + ' octets)' };
    }
    const text = new TextDecoder('utf-8').decode(bytes);
    for (const [word, code] of RELAY_STATES) {
      if (text.startsWith(word)) {
        // Whatever separates the word from the busy text is not part of it.
        const detail = text.slice(word.length).replace(/^[\s:\-–—]+/, '');
        return { code: code, detail: detail };
      }
    }
    return { code: 'inconnu', detail: text };
  }

  // Why websockify closed a WebSocket, in French. It gives its reason in
  // English; the ones it has are explained, anything else is quoted.
  const BRIDGE_REASONS = {
    'Failed to connect to downstream server':
      'le pont n\u2019a pas pu joindre le serveur lanquet5 (arrêté, ou pas à l\u2019adresse que le pont connaît)',
    'Target closed': 'le serveur lanquet5 a fermé la connexion',
  };
  function explainClose(code, reason) {
    const known = BRIDGE_REASONS[reason];
    if (known) return 'Connexion fermée : ' + known + ' [« ' + reason + ' »]';
    if (reason) return 'Connexion fermée (le pont dit : « ' + reason + ' »)';
    // 1006: no closing handshake, the bridge itself is gone or unreachable.
    if (code === 1006) return 'Connexion fermée : pont injoignable ou coupé (code 1006)';
    if (code && code !== 1000 && code !== 1005) return 'Connexion fermée (code ' + code + ')';
    return 'Connexion fermée';
  }

  // How long ago, in French, from milliseconds: whole seconds, then minutes
  // and hours.
  function duration(ms) {
    if (!(ms >= 1000)) return 'moins d\u2019une seconde';
    const s = Math.floor(ms / 1000);
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min ' + String(s % 60).padStart(2, '0') + ' s';
    return Math.floor(s / 3600) + ' h ' + String(Math.floor(s / 60) % 60).padStart(2, '0') + ' min';
  }

  // Milliseconds between two tick counts, across the 32-bit wrap.
  function tickGap(previous, current) { return (current - previous) >>> 0; }

  // The value plotted: a channel the relay described (a * raw + b, its raw
  // value in bytes first to last), or one reply byte, or the pair from that
  // byte on read as a 16-bit number, low byte first or high byte first.
  function readValue(reply, choice) {
    if (choice.a !== undefined) {
      let raw = 0;
      for (let k = choice.first; k <= choice.last; ++k) {
        // Multiplied, not shifted: four bytes overflow JavaScript's 32-bit shifts.
        raw = raw * 256 + reply[choice.big ? k : choice.first + choice.last - k];
      }
      return choice.a * raw + choice.b;
    }
    const i = choice.index;
    if (choice.width !== 2) return reply[i];
    const a = reply[i], b = reply[i + 1];
    return choice.order === 'be' ? (a << 8) | b : a | (b << 8);
  }

  // The channels the relay was given (its --voies), retained on PREFIX/voies:
  // null for an empty message (none), else { voies: [...] } or { error }.
  // Held to what the relay's parser lets through, since whatever anyone
  // publishes there ends up in the page and in a CSV header.
  const VOIES_MAX = 8192;
  function readVoies(bytes) {
    if (bytes.length === 0) return null;
    if (bytes.length > VOIES_MAX) return { error: 'message de ' + bytes.length + ' octets, trop long' };
    let doc;
    try {
      doc = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    } catch (err) {
      return { error: 'pas du JSON en UTF-8' };
    }
    const list = doc && Array.isArray(doc.voies) ? doc.voies : null;
    if (!list || list.length < 1 || list.length > REPLY_LEN) return { error: 'de 1 à 13 voies attendues' };
    const text = (t, max) => typeof t === 'string' && Array.from(t).length <= max && !/[,";\u0000-\u001f\u007f]/.test(t);
    const byte = (n) => Number.isInteger(n) && n >= 0 && n < REPLY_LEN;
    const names = new Set();
    const voies = [];
    for (const v of list) {
      const o = v && v.octets;
      const ok = v && text(v.nom, 40) && v.nom !== '' && !names.has(v.nom) && text(v.unite, 20) &&
        Array.isArray(o) && o.length === 2 && byte(o[0]) && byte(o[1]) && o[0] <= o[1] && o[1] - o[0] < 4 &&
        (v.ordre === 'petit' || v.ordre === 'gros') && Number.isFinite(v.a) && Number.isFinite(v.b);
      if (!ok) return { error: 'voie ' + (voies.length + 1) + ' mal décrite' };
      names.add(v.nom);
      voies.push({ nom: v.nom, unite: v.unite, first: o[0], last: o[1], big: v.ordre === 'gros', a: v.a, b: v.b });
    }
    return { voies: voies };
  }

  // A number as C's printf writes it with %.<digits>g, so that the page's
  // CSV reads as the other readers' do (a tie exactly halfway between two
  // last digits aside: C rounds it to even, JavaScript away from zero).
  function formatG(v, digits) {
    if (!Number.isFinite(v)) return Number.isNaN(v) ? 'nan' : v < 0 ? '-inf' : 'inf';
    if (v === 0) return Object.is(v, -0) ? '-0' : '0';
    const [mantissa, exp] = v.toExponential(digits - 1).split('e');
    const e = Number(exp);
    const trim = (t) => (t.indexOf('.') < 0 ? t : t.replace(/0+$/, '').replace(/\.$/, ''));
    if (e < -4 || e >= digits) {
      return trim(mantissa) + 'e' + (e < 0 ? '-' : '+') + String(Math.abs(e)).padStart(2, '0');
    }
    return trim(v.toFixed(digits - 1 - e));
  }

  // The server's texts are in Windows-1252 (its 0xE9 is é).
  function decodeText(bytes) { return new TextDecoder('windows-1252').decode(bytes); }

  function hex(bytes) {
    return Array.from(bytes, (v) => v.toString(16).toUpperCase().padStart(2, '0')).join(' ');
  }

  // What the simulated interface puts in its replies (tavix-sim --help).
  const presets = [{ label: 'Numéro de la réponse (octet 0)', index: 0, width: 1, order: 'le' }];
  for (let j = 0; j < 6; ++j) {
    presets.push({ label: 'Voie ' + j + ' (octets ' + (1 + 2 * j) + '-' + (2 + 2 * j) + ', 12 bits)',
                   index: 1 + 2 * j, width: 2, order: 'le' });
  }

  root.Lanquet5 = { RECORD_LEN, REPLY_LEN, RELAY_STATE_MAX, VOIES_MAX, RecordStream, parseRecord, parsePacket,
                    readRelayState, readVoies, formatG, explainClose, duration, tickGap, readValue, decodeText, hex,
                    presets };
})(typeof window !== 'undefined' ? window : globalThis);
