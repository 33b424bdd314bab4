'use strict';
'require baseclass';

/*
 * What the tav pages share: one call that tells a daemon that is not running
 * from a call this login may not make (LuCI's L.resolveDefault would turn
 * both into the same default), the notices for either, counter tables whose
 * losses stand out, and a few formats.
 */

/* The daemon's object is not on the bus: uhttpd answers "Object not found". */
const NOT_FOUND_OBJECT = -32000;
/* rpcd refused the call for this session's ACL groups. */
const ACCESS_DENIED = -32002;
/* A ubus status of the call itself (UBUS_STATUS_NOT_FOUND: no such file). */
const UBUS_NOT_FOUND = 4;

function classify(err) {
	const text = String(err && err.message || err);
	let m = text.match(/failed with error (-?\d+)/);
	if (m && +m[1] == ACCESS_DENIED)
		return { kind: 'denied', text };
	if (m && +m[1] == NOT_FOUND_OBJECT)
		return { kind: 'absent', text };
	m = text.match(/failed with ubus code (\d+)/);
	if (m && +m[1] == UBUS_NOT_FOUND)
		return { kind: 'missing', text };
	return { kind: 'failed', text };
}

const CSS = [
	'.tav-loss td { color: #b00; font-weight: bold; }',
	'.tav-losses { border-left: 4px solid #b00; padding: .5em 1em; margin: .5em 0 1em; }',
	'.tav-ok { border-left: 4px solid #4a4; padding: .5em 1em; margin: .5em 0 1em; }',
	'.tav-state { padding: .75em 1em; margin: .5em 0; border-left: 4px solid #c80; }',
	'.tav-state[data-state="denied"] { border-left-color: #b00; }',
	'.tav-value { font-family: monospace; text-align: right; white-space: nowrap; }',
	'.tav-name { font-family: monospace; color: #777; font-size: 85%; }',
	'.tav-pager { margin: .5em 0; display: flex; gap: .5em; align-items: center; flex-wrap: wrap; }',
	'.tav-plot { width: 100%; max-width: 40em; height: 10em; background: #fafafa; border: 1px solid #ddd; }',
	'.tav-grid { display: grid; grid-template-columns: max-content auto; gap: .25em 1.5em; margin: .5em 0 1em; }',
	'.tav-grid > div:nth-child(odd) { color: #555; }'
].join('\n');

return baseclass.extend({
	/*
	 * Runs an rpc.declare()d function; resolves (never rejects) to
	 * { value } or { error: 'absent' | 'denied' | 'missing' | 'failed',
	 * text }. Declare it with reject: true, so that a ubus status other
	 * than 0 comes back as an error too.
	 */
	call(fn, ...args) {
		return Promise.resolve()
			.then(() => fn(...args))
			.then(value => ({ value }), err => classify(err))
			.then(r => (r.kind ? { error: r.kind, text: r.text } : r));
	},

	/* The notice shown instead of a daemon's figures. */
	notice(result, daemon) {
		let text;
		switch (result.error) {
		case 'absent':
			text = _('%s is not running.').format(daemon);
			break;
		case 'denied':
			text = _('Access denied: this login may not read the status of %s.').format(daemon);
			break;
		case 'missing':
			text = _('%s has written no status.').format(daemon);
			break;
		default:
			text = _('The status of %s could not be read: %s').format(daemon, result.text);
		}
		return E('div', { 'class': 'tav-state', 'data-state': result.error }, text);
	},

	style() {
		return E('style', {}, CSS);
	},

	/* A label and a value a row, as the grid of a section. */
	grid(rows) {
		const cells = [];
		for (const [label, value, name] of rows) {
			cells.push(E('div', {}, label));
			cells.push(E('div', name ? { 'data-name': name } : {}, value));
		}
		return E('div', { 'class': 'tav-grid' }, cells);
	},

	/*
	 * Every member of a reply, nested tables as "outer.inner": [name,
	 * value]; what is not a table stays one member.
	 */
	flatten(reply, prefix) {
		const out = [];
		for (const key in reply) {
			const value = reply[key];
			const name = prefix ? prefix + '.' + key : key;
			if (L.isObject(value))
				out.push(...this.flatten(value, name));
			else
				out.push([name, value]);
		}
		return out;
	},

	/* A counter's name that says it counts losses, for the names no page knows. */
	looksLikeLoss(name) {
		return /(^|[._])(dropped|lost|failed|refused|killed|too_long|too_large)($|[._])/.test(name);
	},

	/*
	 * A table of counters: rows [name, label, value, loss]; a loss that is
	 * not 0 stands out. Each value cell carries its member's name.
	 */
	counterTable(rows) {
		return E('table', { 'class': 'table' }, rows.map(([name, label, value, loss]) =>
			E('tr', { 'class': 'tr' + (loss && value ? ' tav-loss' : ''), 'data-counter': name }, [
				E('td', { 'class': 'td' }, [ label, ' ', E('span', { 'class': 'tav-name' }, label == name ? '' : name) ]),
				E('td', { 'class': 'td tav-value', 'data-name': name }, this.value(value))
			])));
	},

	/* A summary of the losses that are not 0, or a plain "none". */
	lossSummary(rows) {
		const lost = rows.filter(r => r[3] && r[2]);
		if (!lost.length)
			return E('div', { 'class': 'tav-ok', 'data-losses': '0' }, _('No losses since the start.'));
		return E('div', { 'class': 'tav-losses', 'data-losses': String(lost.length) }, [
			E('strong', {}, _('Losses since the start:')), ' ',
			lost.map(r => '%s: %s'.format(r[1], this.value(r[2]))).join('; ')
		]);
	},

	value(v) {
		if (v === true)
			return _('yes');
		if (v === false)
			return _('no');
		if (v == null)
			return '-';
		return String(v);
	},

	duration(s) {
		s = Math.max(0, Math.floor(s));
		if (s < 60)
			return _('%d s').format(s);
		if (s < 3600)
			return _('%d min %d s').format(Math.floor(s / 60), s % 60);
		if (s < 86400)
			return _('%d h %d min').format(Math.floor(s / 3600), Math.floor(s % 3600 / 60));
		return _('%d d %d h').format(Math.floor(s / 86400), Math.floor(s % 86400 / 3600));
	},

	/* A time in seconds since the epoch, with how long before ref it was. */
	when(t, ref) {
		if (t == null)
			return _('never in this run');
		const d = new Date(t * 1000);
		const pad = n => String(n).padStart(2, '0');
		const text = '%d-%s-%s %s:%s:%s'.format(d.getFullYear(), pad(d.getMonth() + 1), pad(d.getDate()),
			pad(d.getHours()), pad(d.getMinutes()), pad(d.getSeconds()));
		return ref != null ? _('%s (%s ago)').format(text, this.duration(ref - t)) : text;
	}
});
