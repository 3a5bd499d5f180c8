// The live view. The stream comes one of two ways:
// - through websockify (the default): one WebSocket per page, bridged to the
//   server's TCP port, so each page takes one of the server's places. The
//   page never reconnects by itself there: a student who sees "fermée" knows
//   the stream stopped, and chooses when to try again.
// - from an MQTT broker (?mqtt=ws://HOST:PORT/&topic=PREFIX), onto which the
//   relay publishes each packet: any number of pages cost the server one
//   place. The broker connection comes back by itself, since retrying costs
//   the server nothing; the relay's retained state says whether the stream
//   flows.
// Either way a connection that stays open says nothing about the packets:
// an unplugged interface, a stalled server, relay or broker all look alike
// from here, so the page watches the packets themselves and says when they
// stop coming as often as they did.
(function () {
  'use strict';
  const L = window.Lanquet5;
  const C = L.courbe;
  const $ = (id) => document.getElementById(id);

  const RATE_WINDOW_MS = 1000;
  const KEEP_SECONDS = 300;      // the longest duration offered
  const MAX_POINTS = 20000;      // a bound whatever the cycle's pace
  const MQTT_RETRY_MS = 2000;
  // A broker that stops without closing the connection is given up after
  // about one and a half keep-alives without its answer to a ping.
  const MQTT_KEEPALIVE_S = 5;
  // The stream counts as stopped after this many of its recent periods
  // without a packet, and never sooner than STALE_MIN_MS: a cycle that is
  // late now and then is not a stopped stream.
  const STALE_PERIODS = 5;
  const STALE_MIN_MS = 1000;
  // Before the period is known, from two packets on.
  const STALE_FIRST_MS = 3000;
  const PERIOD_SAMPLES = 16;
  const PALETTE = ['#1f5fa8', '#d1495b', '#2e9e44', '#e08e0b', '#7b3fa0', '#0f9ba8',
                   '#8c564b', '#c2459b', '#555555', '#a89400'];

  const params = new URLSearchParams(location.search);
  const brokerUrl = params.get('mqtt');
  // The address's parameters that hold the view (the curves, the duration,
  // the projector), so that a bookmark opens the page as it was; rewritten
  // as they change. What the page cannot use of them is ignored, never a
  // reason not to start.
  const VIEW_KEYS = ['voies', 'duree', 'projecteur'];

  let received = 0;
  let unreadable = 0;
  let lastTick = null;
  let arrivals = [];             // arrival times within the rate window
  const history = new C.Historique(KEEP_SECONDS, MAX_POINTS);
  let shownState = { code: 'connexion', text: 'Connexion…' };

  // --- the figures ---------------------------------------------------------

  // The connection's state; the line shows it, unless packets are awaited
  // and have stopped, which it says instead.
  function setState(code, text) {
    shownState = { code: code, text: text };
    if (code === 'connecte') flow.expect(); else flow.unexpect();
    // The button is for the websockify path only: the broker's comes back by itself.
    $('reconnecter').hidden = !!brokerUrl || code === 'connexion' || code === 'connecte';
    showState();
  }

  function showState() {
    const e = $('etat');
    e.dataset.etat = shownState.code;
    const stale = flow.stale();
    if (stale === null) {
      delete e.dataset.flux;
      e.textContent = shownState.text;
    } else if (stale) {
      e.dataset.flux = 'muet';
      e.textContent = 'Aucun paquet depuis ' + L.duration(flow.silence()) + ' : le flux est arrêté (' +
        (brokerUrl ? 'interface, serveur, relais ou courtier ?)' : 'interface débranchée, serveur ou pont arrêté ?)');
    } else {
      e.dataset.flux = 'vivant';
      e.textContent = shownState.text;
    }
  }

  // When the packets come: the last one, and the recent period between
  // them, which sets how long a silence has to last to be a stopped stream.
  const flow = {
    last: null,               // performance.now() of the last packet
    since: null,              // packets awaited since then, or null
    gaps: [],

    clear() { this.last = null; this.gaps = []; },
    expect() { if (this.since === null) this.since = performance.now(); },
    unexpect() { this.since = null; },

    packet(now) {
      if (this.last !== null) {
        this.gaps.push(now - this.last);
        if (this.gaps.length > PERIOD_SAMPLES) this.gaps.shift();
      }
      this.last = now;
    },

    // The median, so that a burst after a stall does not shorten it.
    period() {
      if (!this.gaps.length) return null;
      const sorted = this.gaps.slice().sort((a, b) => a - b);
      return sorted[sorted.length >> 1];
    },

    bound() {
      const p = this.period();
      return p === null ? STALE_FIRST_MS : Math.max(STALE_MIN_MS, STALE_PERIODS * p);
    },

    // Milliseconds without a packet while they were awaited.
    silence() {
      const from = this.last === null ? this.since : Math.max(this.last, this.since);
      return performance.now() - from;
    },

    // null when no packet is awaited, else whether they stopped.
    stale() { return this.since === null ? null : this.silence() > this.bound(); },
  };

  function showAge() {
    $('age').textContent = flow.last === null ? 'aucun paquet reçu'
      : 'dernier paquet il y a ' + L.duration(performance.now() - flow.last);
  }

  function watchFlow() {
    showAge();
    const stale = flow.stale();
    const flux = stale === null ? undefined : stale ? 'muet' : 'vivant';
    // The warning's text carries the silence's length: rewritten as it grows.
    if (stale || flux !== $('etat').dataset.flux) showState();
  }

  function showBusy(text) {
    const p = $('occupe');
    p.textContent = text || '';
    p.hidden = !text;
  }

  function clearFigures() {
    received = 0;
    unreadable = 0;
    lastTick = null;
    arrivals = [];
    history.clear();
    flow.clear();
    showAge();
    $('paquets').textContent = '0';
    $('debit').textContent = '0';
    $('tick').textContent = '–';
    $('ecart').textContent = '–';
    $('illisibles').textContent = '0';
    $('bloc-illisibles').hidden = true;
    for (const cell of $('octets').children) cell.textContent = '··';
    showBusy(null);
    chart.refresh();
  }

  function onRecord(r) {
    const now = performance.now();
    r.heure = Date.now();
    ++received;
    arrivals.push(now);
    const wasStale = flow.stale();
    flow.packet(now);
    if (wasStale) showState();
    // At once, not at the next refresh: the first packet must not be shown
    // as none.
    showAge();
    $('paquets').textContent = String(received);
    $('tick').textContent = String(r.tick);
    $('ecart').textContent = lastTick === null ? '–' : String(L.tickGap(lastTick, r.tick));
    lastTick = r.tick;
    const cells = $('octets').children;
    for (let i = 0; i < cells.length; ++i) cells[i].textContent = L.hex([r.reply[i]]);
    history.add(r);
    chart.refresh();
  }

  function onUnreadable() {
    $('illisibles').textContent = String(++unreadable);
    $('bloc-illisibles').hidden = false;
  }

  function updateRate() {
    const since = performance.now() - RATE_WINDOW_MS;
    while (arrivals.length && arrivals[0] < since) arrivals.shift();
    $('debit').textContent = String(arrivals.length);
    watchFlow();
  }

  // --- through websockify --------------------------------------------------

  const bridge = {
    ws: null,
    stream: null,

    url() {
      const asked = params.get('ws');
      if (asked) return asked;
      return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/websockify';
    },

    connect() {
      if (this.ws) {
        this.ws.onopen = this.ws.onmessage = this.ws.onclose = this.ws.onerror = null;
        this.ws.close();
      }
      const stream = this.stream = new L.RecordStream();
      clearFigures();
      setState('connexion', 'Connexion…');
      $('source').textContent = 'par le pont websockify';
      let ws;
      try {
        ws = this.ws = new WebSocket(this.url(), ['binary']);
      } catch (err) {
        this.ws = null;
        setState('ferme', 'Connexion impossible : ' + err.message);
        return;
      }
      ws.binaryType = 'arraybuffer';
      // websockify takes the WebSocket before it reaches the server: only the
      // first packet shows the server is really there.
      ws.onopen = () => setState('connecte', 'Connecté au pont, en attente des paquets');
      ws.onmessage = (ev) => {
        if (!(ev.data instanceof ArrayBuffer)) return;
        const records = stream.push(new Uint8Array(ev.data));
        if (stream.kind === 'text') {
          setState('occupe', 'Serveur occupé');
          showBusy(stream.text);
          return;
        }
        if (records.length && received === 0) setState('connecte', 'Connecté');
        for (const r of records) onRecord(r);
      };
      ws.onclose = (ev) => {
        this.ws = null;
        // The text itself is already shown, from the frame that brought it.
        if (stream.kind === 'text') {
          setState('occupe', 'Serveur occupé : connexion fermée par le serveur');
          return;
        }
        setState('ferme', L.explainClose(ev.code, ev.reason));
      };
    },
  };

  // --- from an MQTT broker -------------------------------------------------

  const broker = {
    client: null,
    up: false,
    relay: { code: 'inconnu', detail: '' },
    heard: false,             // a state from the relay, retained or live

    start() {
      const prefix = (params.get('topic') || '').replace(/\/+$/, '');
      if (!prefix) {
        setState('ferme', 'Adresse incomplète : avec mqtt=, donnez aussi topic=PRÉFIXE, celui du relais (par exemple lanquet5/labo)');
        return;
      }
      if (/[+#]/.test(prefix)) {
        setState('ferme', 'Préfixe refusé : « ' + prefix + ' » ne doit contenir ni + ni #, un seul relais à la fois');
        return;
      }
      this.topics = { paquet: prefix + '/paquet', etat: prefix + '/etat', voies: prefix + '/voies' };
      // The longest message the relay ever sends (its channels), with its
      // topic and the packet's framing around it.
      this.largest = Math.max(L.RELAY_STATE_MAX, L.VOIES_MAX) + 64 +
        2 * new TextEncoder().encode(this.topics.paquet).length;
      this.source = 'par le courtier ' + brokerUrl + ', sujets ' + prefix + '/…';
      $('source').textContent = this.source;
      setState('connexion', 'Connexion au courtier…');
      // The MQTT client is only needed on this path: it is loaded here.
      const s = document.createElement('script');
      s.src = 'vendor/mqtt.min.js';
      s.onload = () => this.connect();
      s.onerror = () => setState('ferme', 'Le client MQTT de la page (vendor/mqtt.min.js) est introuvable');
      document.head.appendChild(s);
    },

    connect() {
      let client;
      try {
        client = this.client = window.mqtt.connect(brokerUrl, {
          reconnectPeriod: MQTT_RETRY_MS,
          connectTimeout: 10000,
          keepalive: MQTT_KEEPALIVE_S,
          clean: true,
          clientId: 'lanquet5-page-' + Math.random().toString(16).slice(2, 10),
          // MQTT 5, for the largest message the page takes: the broker drops
          // any larger one instead of sending it. A megabyte sent by anyone
          // on the packet topic took a broker's websockets tens of seconds
          // to deliver, and held back every packet behind it.
          protocolVersion: 5,
          properties: { maximumPacketSize: this.largest },
        });
      } catch (err) {
        setState('ferme', 'Adresse du courtier refusée : ' + err.message);
        return;
      }
      client.on('connect', () => {
        setState('connexion', 'Connecté au courtier, abonnement…');
        client.subscribe([this.topics.paquet, this.topics.etat, this.topics.voies], { qos: 0 }, (err, granted) => {
          // 128 and above are the broker's refusals of one topic.
          const refused = err ? err.message : (granted || []).some((g) => g.qos >= 128) ? 'refusé' : null;
          if (refused) {
            setState('ferme', 'Abonnement refusé par le courtier : ' + refused);
            return;
          }
          this.up = true;
          this.show();
        });
      });
      client.on('reconnect', () => setState('connexion', 'Reconnexion au courtier…'));
      client.on('close', () => {
        // The broker gives the relay's state again once subscribed.
        this.up = false;
        this.heard = false;
        this.relay = { code: 'inconnu', detail: '' };
        $('etat').dataset.relais = 'inconnu';
        showBusy(null);
        setState('ferme', 'Courtier injoignable ou connexion perdue ; nouvel essai toutes les ' +
                 MQTT_RETRY_MS / 1000 + ' s');
      });
      client.on('error', (err) => setState('ferme', 'Courtier : ' + err.message));
      // Whatever the broker still lets through is looked at by its length
      // first: nothing is decoded or copied from a message of the wrong size.
      client.on('message', (topic, payload) => {
        if (topic === this.topics.paquet) {
          const r = L.parsePacket(payload);
          if (r) onRecord(r); else onUnreadable();
        } else if (topic === this.topics.etat) {
          this.heard = payload.length > 0;
          this.relay = L.readRelayState(payload);
          this.show();
        } else if (topic === this.topics.voies) {
          const got = L.readVoies(payload);
          // A description that cannot be read leaves the raw bytes: better
          // no names than wrong ones.
          setVoies(got && got.voies ? got.voies : null);
          $('source').textContent = this.source + (got === null ? '' : got.voies
            ? ' ; voies données par le relais' : ' ; description des voies illisible (' + got.error + ')');
        }
      });
    },

    show() {
      if (!this.up) return;
      const r = this.relay;
      $('etat').dataset.relais = r.code;
      showBusy(r.code === 'occupe' ? r.detail || '(le relais ne donne pas le texte du serveur)' : null);
      if (!this.heard) {
        setState('connecte', 'Connecté au courtier ; le relais n\u2019a pas encore donné son état');
      } else if (r.code === 'en-ligne') {
        setState('connecte', 'Relais en ligne');
      } else if (r.code === 'occupe') {
        setState('occupe', 'Serveur occupé : le relais attend une place');
      } else if (r.code === 'muette') {
        setState('alerte', 'Interface muette : le relais ne reçoit plus de paquets du serveur');
      } else if (r.code === 'hors-ligne') {
        setState('ferme', 'Relais hors ligne : le flux est arrêté');
      } else {
        setState('connexion', 'État du relais : « ' + r.detail + ' »');
      }
    },
  };

  // --- the chart -----------------------------------------------------------

  // Every channel the page offers: the simulator's, or the relay's when it
  // gives them, then those added by hand. The chart shows those ticked.
  const channels = [];
  const presets = () => C.presetChannels().map((ch, n) => ({ ch: ch, shown: n === 1 || n === 2, custom: false }));

  // The reader's choice, from the address or since changed, or null for the
  // page's own. Its rows are applied to whichever list is offered, so that
  // an address made while the relay's channels were shown opens on them
  // too, once the relay has given them.
  let wanted = C.parseVoies(params.get('voies'));

  function choose(offered) {
    if (!wanted) return offered;
    const rows = wanted.rows.filter((n) => n < offered.length);
    // Rows this list does not have, and nothing else: better its own
    // choice than an empty chart.
    if (!rows.length && !wanted.added.length) return offered;
    offered.forEach((c, n) => { c.shown = rows.includes(n); });
    return offered;
  }

  // The address for the view as it is now, other parameters (the broker,
  // the bridge) left as they were written.
  function remember(channelsChosen) {
    if (channelsChosen) {
      const offered = channels.filter((c) => !c.custom);
      const rows = offered.map((c, n) => (c.shown ? n : -1)).filter((n) => n >= 0);
      const added = channels.filter((c) => c.custom && c.shown).map((c) => c.ch);
      wanted = rows.length || added.length ? { rows: rows, added: added } : null;
    }
    const kept = location.search.slice(1).split('&').filter((part) => {
      if (!part) return false;
      let key = part.split('=')[0];
      try { key = decodeURIComponent(key.replace(/\+/g, ' ')); } catch (e) { /* kept as written */ }
      return !VIEW_KEYS.includes(key);
    });
    if (wanted) kept.push('voies=' + C.voiesText(wanted.rows, wanted.added));
    kept.push('duree=' + $('duree').value);
    if (projector.on) kept.push('projecteur=1');
    try {
      // The browser's history: the name alone is the chart's here.
      window.history.replaceState(window.history.state, '', location.pathname + '?' + kept.join('&') + location.hash);
    } catch (err) {
      // A browser that keeps the address as it is loses the bookmark, not the view.
    }
  }

  // The projector view: the chart over the whole screen, its type and lines
  // read from the back of a classroom, what only matters at a desk out of
  // the way. From its button it takes the browser's full screen too, and
  // leaving that (Escape) leaves the view; from the address it is the layout
  // alone, since a page goes full screen only on a click.
  const projector = {
    on: false,
    full: false,              // the full screen is this view's own

    set(on, full) {
      if (on === this.on) return;
      this.on = on;
      document.documentElement.classList.toggle('projecteur', on);
      const b = $('projecteur');
      b.textContent = on ? 'Quitter la vue projecteur' : 'Vue projecteur';
      b.setAttribute('aria-pressed', String(on));
      $('voir-octets').hidden = !on;
      if (on && full && document.fullscreenEnabled && !document.fullscreenElement) {
        document.documentElement.requestFullscreen().then(() => {
          if (this.on) this.full = true; else document.exitFullscreen().catch(() => {});
        }, () => {});
      }
      if (!on) {
        this.showBytes(false);
        if (this.full && document.fullscreenElement) document.exitFullscreen().catch(() => {});
        this.full = false;
      }
      if (chart.plot) chart.build();
    },

    showBytes(shown) {
      document.documentElement.classList.toggle('octets-visibles', shown);
      const b = $('voir-octets');
      b.textContent = shown ? 'Masquer les octets' : 'Afficher les octets';
      b.setAttribute('aria-pressed', String(shown));
    },
  };

  // The relay's channels (null: none) in place of those the page offered
  // before, those added by hand kept after them. The first two with a unit
  // are shown: the simulator's sequence number is no measurement.
  let voiesKey = 'null';
  function setVoies(voies) {
    // Given again at each connection to the broker: the reader's choices stay.
    const key = JSON.stringify(voies);
    if (key === voiesKey) return;
    voiesKey = key;
    let offered = presets();
    if (voies) {
      const withUnit = voies.filter((v) => v.unite).slice(0, 2);
      const shown = withUnit.length ? withUnit : voies.slice(0, 2);
      offered = voies.map((v) => ({ ch: C.voie(v), shown: shown.includes(v), custom: false }));
    }
    offered = choose(offered);
    const custom = channels.filter((c) => c.custom);
    for (const c of channels) c.row.remove();
    channels.length = 0;
    for (const c of offered.concat(custom)) {
      channels.push(c);
      addChannelRow(c);
    }
    chart.build();
  }

  const chart = {
    plot: null,
    paused: false,
    frozen: null,             // the history when the pause began
    pending: false,
    empty: true,              // no packet drawn: the axes alone

    shownChannels() { return channels.filter((c) => c.shown); },
    seconds() { return Number($('duree').value); },

    build() {
      if (this.plot) this.plot.destroy();
      this.plot = null;
      const box = $('graphe');
      const big = projector.on;
      const rem = this.rem = rootFontSize();
      // On a projector the axes' type is the page's own, and every line
      // thick and dark enough to survive a washed-out image.
      const font = Math.round(rem * (big ? 1 : 0.95)) + 'px system-ui, sans-serif';
      // Numbers as a French reader writes them: 4 500, 0,2.
      const french = (u, splits) => splits.map((v) => (v === null ? '' : v.toLocaleString('fr-FR')));
      const axis = () => (big
        ? { font: font, labelFont: font, stroke: '#111', grid: { stroke: '#b8b8b8', width: 2 },
            ticks: { stroke: '#666', width: 2 }, border: { show: true, stroke: '#333', width: 2 }, values: french }
        : { font: font, labelFont: font, stroke: '#333', grid: { stroke: '#e4e4e4' },
            ticks: { stroke: '#ccc' }, values: french });
      const shown = this.shownChannels();
      const labels = C.labels(shown.map((c) => c.ch));
      // Said to a screen reader too: the unit is what the curves mean.
      box.setAttribute('aria-label', 'Courbes des valeurs choisies, ' + labels.axis);
      this.plot = new uPlot({
        width: Math.max(200, box.clientWidth),
        height: this.height(),
        // The values' range as uPlot makes it, but with none yet: uPlot
        // then leaves their axis out, which 0 to 1 keeps drawn.
        scales: { x: { time: false },
                  y: { range: (u, min, max) => (min === null ? [0, 1] : uPlot.rangeNum(min, max, 0.1, true)) } },
        // Ticks spaced for the type they carry: as dense as at a desk, a
        // projector's would run into each other.
        axes: [Object.assign({ label: 'temps (s)', labelSize: rem * 1.6 }, axis(), big ? { space: rem * 3 } : {}),
               Object.assign({ label: labels.axis, labelSize: rem * 1.6, size: rem * 4 }, axis(),
                             big ? { space: rem * 2 } : {})],
        series: [{ label: 'temps (s)', value: (u, v) => (v === null || v === undefined ? '–' : v.toFixed(3).replace('.', ',')) },
                 ...shown.map((c, n) => ({ label: labels.series[n], stroke: this.colour(c), width: big ? 4 : 2,
                                           points: { show: false },
                                           value: (u, v) => (v === null || v === undefined ? '–' : shownValue(c, v)) }))],
        cursor: {
          drag: { x: true, y: false },
          // Zooming out of a pause goes back to the duration chosen, not
          // to the whole history kept.
          bind: { dblclick: (u, target, handler) => (e) => (this.paused ? this.draw() : handler(e)) },
        },
        hooks: {
          setScale: [(u, key) => { if (key === 'x') this.updateTable(); }],
          draw: [(u) => this.legendLast(u)],
          setCursor: [(u) => this.legendLast(u)],
          // The legend's height is known once it is laid out at the
          // chart's width.
          ready: [() => { if (big) { this.resize(); requestAnimationFrame(() => this.resize()); } }],
        },
      }, [[]].concat(shown.map(() => [])), box);
      this.draw();
    },

    // On a projector the legend under the curves says the latest values
    // while no one points at the chart: the table that says them at a desk
    // is out of the way there.
    legendLast(u) {
      if (!projector.on || u.cursor.left >= 0 || this.empty) return;
      u.setLegend({ idx: u.data[0].length - 1 });
    },

    colour(c) { return PALETTE[channels.indexOf(c) % PALETTE.length]; },

    height() {
      const box = $('graphe');
      if (projector.on) {
        // The layout gives the chart what the lines above leave; the legend
        // is drawn within it.
        const legend = this.plot && this.plot.root.querySelector('.u-legend');
        return Math.round(Math.max(120, box.clientHeight - (legend ? legend.offsetHeight : this.rem * 2.5)));
      }
      // As much of a projector's height as leaves the figures in view.
      return Math.round(Math.max(240, Math.min(window.innerHeight * 0.58, box.clientWidth * 0.6)));
    },

    resize() {
      if (this.plot) this.plot.setSize({ width: Math.max(200, $('graphe').clientWidth), height: this.height() });
    },

    // The type follows the window's width: the axes, drawn with it, are
    // drawn again when it changes.
    restyle() {
      if (this.plot && rootFontSize() !== this.rem) this.build();
    },

    // Redrawn at most once a frame, however fast the packets come.
    refresh() {
      if (this.paused || this.pending) return;
      this.pending = true;
      requestAnimationFrame(() => { this.pending = false; this.draw(); });
    },

    view() { return this.paused ? this.frozen : history.view(this.seconds()); },

    draw() {
      if (!this.plot) return;
      const view = this.view();
      const shown = this.shownChannels().map((c) => c.ch);
      // Before the first packet, or after a new start, the axes stay, over
      // the duration chosen: an empty chart says "nothing yet", where a
      // blank area looks broken.
      this.empty = !view.xs.length;
      this.plot.setData(this.empty ? [[0, this.seconds()], ...shown.map(() => [null, null])]
                                   : C.columns(view, shown));
      if (this.paused && view.xs.length) {
        const last = view.xs[view.xs.length - 1];
        this.plot.setScale('x', { min: Math.max(view.xs[0], last - this.seconds()), max: last });
      }
      this.updateTable();
    },

    // What the chart shows: its points within the time axis' range, which
    // only a pause holds still; running, it is the whole duration, whether
    // or not the next frame has drawn the latest packets yet.
    range() {
      if (!this.paused) return [null, null];
      const x = this.plot && this.plot.scales.x;
      return x && x.min !== null && x.min !== undefined ? [x.min, x.max] : [null, null];
    },

    updateTable() {
      const view = this.view();
      const [from, to] = this.range();
      const last = view.replies[view.replies.length - 1];
      for (const c of channels) {
        const cells = c.row.cells;
        cells[1].textContent = last ? shownValue(c, L.readValue(last, c.ch)) : '–';
        let lo = Infinity, hi = -Infinity;
        view.xs.forEach((x, i) => {
          if ((from !== null && x < from) || (to !== null && x > to)) return;
          const v = L.readValue(view.replies[i], c.ch);
          if (v < lo) lo = v;
          if (v > hi) hi = v;
        });
        cells[2].textContent = lo <= hi ? shownValue(c, lo) : '–';
        cells[3].textContent = lo <= hi ? shownValue(c, hi) : '–';
      }
    },

    setPaused(paused) {
      this.paused = paused;
      // Frozen with all the history it has, so that a longer duration
      // still shows what came before.
      this.frozen = paused ? history.view(KEEP_SECONDS) : null;
      const b = $('pause');
      b.textContent = paused ? 'Reprendre' : 'Pause';
      b.setAttribute('aria-pressed', String(paused));
      $('en-pause').hidden = !paused;
      this.draw();
    },

    download() {
      const [from, to] = this.range();
      const text = C.csv(this.view(), this.shownChannels().map((c) => c.ch), from, to);
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
      const d = new Date(), two = (n) => String(n).padStart(2, '0');
      a.download = 'lanquet5-' + d.getFullYear() + two(d.getMonth() + 1) + two(d.getDate()) + '-' +
                   two(d.getHours()) + two(d.getMinutes()) + two(d.getSeconds()) + '.csv';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
    },
  };

  function rootFontSize() { return parseFloat(getComputedStyle(document.documentElement).fontSize) || 16; }

  // A value on the page: six digits of a channel's, with a decimal comma.
  function shownValue(c, v) { return C.text(c.ch, v, 6).replace('.', ','); }

  // --- set-up --------------------------------------------------------------

  function addChannelRow(c) {
    const tr = document.createElement('tr');
    tr.dataset.voie = c.ch.name;
    const name = document.createElement('td');
    const label = document.createElement('label');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = c.shown;
    box.addEventListener('change', () => {
      c.shown = box.checked;
      chart.build();
      remember(true);
    });
    const swatch = document.createElement('span');
    swatch.className = 'pastille';
    swatch.style.background = chart.colour(c);
    label.append(box, swatch, c.ch.unit ? c.ch.label + ' (' + c.ch.unit + ')' : c.ch.label);
    name.appendChild(label);
    tr.append(name, document.createElement('td'), document.createElement('td'), document.createElement('td'));
    const tail = document.createElement('td');
    if (c.custom) {
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.textContent = 'Retirer';
      remove.addEventListener('click', () => {
        channels.splice(channels.indexOf(c), 1);
        tr.remove();
        chart.build();
        remember(true);
      });
      tail.appendChild(remove);
    }
    tr.appendChild(tail);
    for (const td of Array.from(tr.cells).slice(1, 4)) td.className = 'nombre';
    c.row = tr;
    $('voies').appendChild(tr);
  }

  function fillIndexChoices() {
    const sel = $('index');
    const width = Number($('largeur').value);
    const keep = Number(sel.value) || 0;
    sel.textContent = '';
    for (let i = 0; i + width <= L.REPLY_LEN; ++i) {
      const o = document.createElement('option');
      o.value = String(i);
      o.textContent = width === 2 ? i + '-' + (i + 1) : String(i);
      sel.appendChild(o);
    }
    sel.value = String(Math.min(keep, L.REPLY_LEN - width));
    $('ordre').disabled = width !== 2;
  }

  function build() {
    const head = $('rangs'), row = $('octets');
    for (let i = 0; i < L.REPLY_LEN; ++i) {
      const th = document.createElement('th');
      th.textContent = String(i);
      head.appendChild(th);
      row.appendChild(document.createElement('td'));
    }
    const asked = params.get('duree');
    if (Array.from($('duree').options).some((o) => o.value === asked)) $('duree').value = asked;
    for (const c of choose(presets())) {
      channels.push(c);
      addChannelRow(c);
    }
    for (const ch of wanted ? wanted.added : []) {
      const c = { ch: ch, shown: true, custom: true };
      channels.push(c);
      addChannelRow(c);
    }
    fillIndexChoices();
    $('largeur').addEventListener('change', fillIndexChoices);
    $('choix').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const ch = C.channel(Number($('index').value), Number($('largeur').value), $('ordre').value);
      const same = channels.find((c) => c.ch.name === ch.name);
      if (same) {
        same.shown = true;
        same.row.querySelector('input').checked = true;
      } else {
        const c = { ch: ch, shown: true, custom: true };
        channels.push(c);
        addChannelRow(c);
      }
      chart.build();
      remember(true);
    });
    $('duree').addEventListener('change', () => {
      chart.draw();
      remember(false);
    });
    $('pause').addEventListener('click', () => chart.setPaused(!chart.paused));
    $('csv').addEventListener('click', () => chart.download());
    const full = $('plein-ecran');
    if (document.fullscreenEnabled) {
      full.addEventListener('click', () => {
        if (document.fullscreenElement) document.exitFullscreen();
        else document.documentElement.requestFullscreen();
      });
      document.addEventListener('fullscreenchange', () => {
        full.textContent = document.fullscreenElement ? 'Quitter le plein écran' : 'Plein écran';
        // Escape ends the browser's full screen before the page sees it.
        if (!document.fullscreenElement && projector.full) {
          projector.set(false);
          remember(false);
        }
      });
    } else {
      full.hidden = true;
    }
    $('projecteur').addEventListener('click', () => {
      projector.set(!projector.on, true);
      remember(false);
    });
    $('voir-octets').addEventListener('click', () =>
      projector.showBytes(!document.documentElement.classList.contains('octets-visibles')));
    document.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape' || !projector.on) return;
      projector.set(false);
      remember(false);
    });
    $('reconnecter').addEventListener('click', () => bridge.connect());
    projector.set(params.get('projecteur') === '1', false);
    chart.build();
    new ResizeObserver(() => chart.resize()).observe($('graphe'));
    window.addEventListener('resize', () => chart.restyle());
    setInterval(updateRate, 250);
  }

  build();
  // The chart as drawn, for a look from the browser's console.
  L.graphe = () => chart.plot;
  if (brokerUrl) broker.start(); else bridge.connect();
})();
