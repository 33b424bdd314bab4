'use strict';
'require view';
'require rpc';
'require poll';
'require dom';
'require tav.common as common';

/* The roaming daemon answers no bus calls: it writes a status file per station. */
const STATIONS = [ 'sta0', 'sta1' ];
const callRead = rpc.declare({ object: 'file', method: 'read', params: [ 'path' ], reject: true });

/*
 * The daemon rewrites a station's file before each wait of its cycle and
 * after the cycle; with the longest built-in waits (20 s), a command near
 * its 30 s limit and the 3 s tick, a file that has not changed for a minute
 * belongs to a daemon that is stuck or gone.
 */
const STALE_S = 60;
/* The signal plot: the last ten minutes, at most one point a second. */
const HISTORY_S = 600;
const HISTORY_MAX = 600;

const RESULTS = {
	'waiting for the first scan': _('waiting for the first scan'),
	'no backend': _('no wireless backend knows the interface'),
	'query failed': _('a read of the link failed'),
	'not associated': _('not associated'),
	'idle': _('associated, signal good enough: idle'),
	'triggered': _('weak signal: scanning for a better access point'),
	'moved': _('moved to another access point')
};

return view.extend({
	handleSave: null,
	handleSaveApply: null,
	handleReset: null,

	/* Per station: what the page has seen of its file (history, changes). */
	seen: {},

	load() {
		return Promise.all(STATIONS.map(sta =>
			common.call(callRead, '/var/run/tavstaroam/%s.json'.format(sta)).then(r => {
				if (r.error)
					return r;
				try {
					return { value: JSON.parse(r.value.data) };
				}
				catch (e) {
					return { error: 'failed', text: _('not JSON: %s').format(e.message) };
				}
			})));
	},

	/*
	 * Whether the daemon still writes the file: a file seen changing is
	 * stale once it stays the same for STALE_S of this page's watching; one
	 * not seen changing yet also when it is STALE_S behind this browser's
	 * clock (a device clock far off only delays that verdict until the file
	 * is seen changing).
	 */
	observe(sta, st) {
		const now = performance.now() / 1000;
		let s = this.seen[sta];
		if (!s)
			s = this.seen[sta] = { updated: null, since: now, changing: false, history: [] };
		if (st.updated !== s.updated) {
			if (s.updated != null)
				s.changing = true;
			s.updated = st.updated;
			s.since = now;
			if (typeof(st.signal) == 'number' && typeof(st.updated) == 'number') {
				s.history.push([ st.updated, st.signal ]);
				const keep = s.history.filter(p => p[0] > st.updated - HISTORY_S);
				s.history = keep.slice(-HISTORY_MAX);
			}
		}
		const watched = now - s.since;
		const behind = Date.now() / 1000 - st.updated;
		s.stale = watched > STALE_S || (!s.changing && behind > STALE_S);
		return s;
	},

	plot(s, threshold) {
		const W = 400, H = 100;
		const pts = s.history;
		const svg = 'http://www.w3.org/2000/svg';
		const el = (tag, attrs, text) => {
			const n = document.createElementNS(svg, tag);
			for (const k in attrs)
				n.setAttribute(k, attrs[k]);
			if (text != null)
				n.textContent = text;
			return n;
		};
		const root = el('svg', { 'viewBox': '0 0 %d %d'.format(W, H), 'class': 'tav-plot',
			'data-points': String(pts.length), 'role': 'img' });
		root.appendChild(el('title', {}, _('Signal over the last %d minutes').format(HISTORY_S / 60)));
		if (!pts.length)
			return root;
		const values = pts.map(p => p[1]).concat(typeof(threshold) == 'number' ? [ threshold ] : []);
		const lo = Math.min(...values) - 5, hi = Math.max(...values) + 5;
		const t1 = pts[pts.length - 1][0], t0 = t1 - HISTORY_S;
		const x = t => ((t - t0) / HISTORY_S * (W - 40) + 35).toFixed(1);
		const y = v => ((hi - v) / (hi - lo) * (H - 10) + 5).toFixed(1);
		root.appendChild(el('text', { 'x': 2, 'y': 12, 'font-size': 9, 'fill': '#555' }, '%d dBm'.format(Math.round(hi))));
		root.appendChild(el('text', { 'x': 2, 'y': H - 2, 'font-size': 9, 'fill': '#555' }, '%d'.format(Math.round(lo))));
		if (typeof(threshold) == 'number')
			root.appendChild(el('line', { 'x1': 35, 'x2': W - 5, 'y1': y(threshold), 'y2': y(threshold),
				'stroke': '#b00', 'stroke-dasharray': '4 3', 'class': 'tav-threshold' }));
		root.appendChild(el('polyline', { 'fill': 'none', 'stroke': '#06c', 'stroke-width': 1.5,
			'class': 'tav-signal', 'points': pts.map(p => '%s,%s'.format(x(p[0]), y(p[1]))).join(' ') }));
		const last = pts[pts.length - 1];
		root.appendChild(el('circle', { 'cx': x(last[0]), 'cy': y(last[1]), 'r': 2.5, 'fill': '#06c' }));
		return root;
	},

	renderStation(sta, r) {
		if (r.error == 'missing')
			return E('div', { 'class': 'cbi-section', 'data-station': sta }, [
				E('h3', {}, sta),
				E('div', { 'class': 'tav-state', 'data-state': 'missing' },
					_('No status for this station: it is not watched, or its first cycle has not ended.'))
			]);
		if (r.error)
			return E('div', { 'class': 'cbi-section', 'data-station': sta }, [ E('h3', {}, sta),
				common.notice(r, 'tavstaroam') ]);
		const st = r.value;
		const s = this.observe(sta, st);
		const sig = st.signal;
		let signal = _('not read');
		if (typeof(sig) == 'number') {
			const d = sig - st.threshold;
			signal = d < 0
				? _('%d dBm: %d dB below the threshold of %d dBm (weak)').format(sig, -d, st.threshold)
				: _('%d dBm: %d dB above the threshold of %d dBm').format(sig, d, st.threshold);
		}
		const leds = L.isObject(st.leds) ? Object.keys(st.leds).map(k => '%s %s'.format(k,
			st.leds[k] == null ? _('not set') : st.leds[k])).join(', ') : _('not reached');
		const link = st.bssid && st.bssid != '00:00:00:00:00:00'
			? _('%s; access point %s (%s)').format(RESULTS[st.result] || st.result, st.bssid, st.ssid ?? '')
			: (RESULTS[st.result] || st.result);

		return E('div', { 'class': 'cbi-section', 'data-station': sta, 'data-stale': s.stale ? '1' : '0' }, [
			E('h3', {}, '%s (%s)'.format(sta, st.ifname ?? '?')),
			s.stale ? E('div', { 'class': 'tav-state', 'data-state': 'absent' },
				_('tavstaroam is not running: this status was last written %s.').format(common.when(st.updated))) : '',
			common.grid([
				[ _('Link'), link, 'link' ],
				[ _('Signal'), signal, 'signal' ],
				[ _('LEDs'), leds, 'leds' ],
				[ _('Scan candidates'), (st.candidates || []).length
					? (st.candidates || []).map(f => '%d MHz'.format(f)).join(', ') : _('none'), 'candidates' ],
				[ _('Targeted scans since the last move'), common.value(st.attempts), 'attempts' ],
				[ _('Signal at the last trigger'), st.last_trigger_signal == null ? _('none since')
					: '%d dBm'.format(st.last_trigger_signal), 'last_trigger_signal' ],
				[ _('Full scan of this run used'), common.value(st.full_scan_used), 'full_scan_used' ],
				[ _('Last targeted scan'), common.when(st.last_targeted_scan, st.updated), 'last_targeted_scan' ],
				[ _('Last move'), common.when(st.last_move, st.updated), 'last_move' ],
				[ _('Status written'), common.when(st.updated), 'updated' ]
			]),
			E('h4', {}, _('Signal over the last %d minutes (dashed: threshold)').format(HISTORY_S / 60)),
			this.plot(s, st.threshold)
		]);
	},

	renderAll(results) {
		if (results.every(r => r.error == 'missing'))
			return common.notice({ error: 'absent' }, 'tavstaroam');
		const denied = results.find(r => r.error == 'denied');
		if (denied)
			return common.notice(denied, 'tavstaroam');
		return E('div', {}, STATIONS.map((sta, i) => this.renderStation(sta, results[i])));
	},

	render(results) {
		this.box = E('div', { 'id': 'tav-roaming' });
		dom.content(this.box, this.renderAll(results));
		poll.add(() => this.load().then(r => dom.content(this.box, this.renderAll(r))));
		return E('div', {}, [
			common.style(),
			E('h2', {}, _('Station roaming')),
			E('div', { 'class': 'cbi-map-descr' },
				_('tavstaroam on each station: the link, its signal against the threshold, the LEDs, and the last scan and move.')),
			this.box
		]);
	}
});
