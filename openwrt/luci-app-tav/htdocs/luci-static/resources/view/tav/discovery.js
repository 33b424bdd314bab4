'use strict';
'require view';
'require rpc';
'require poll';
'require dom';
'require tav.common as common';

const callStatus = rpc.declare({ object: 'tavdis', method: 'status', reject: true });

/*
 * Words for the members of the status reply: [name, words, loss]. A member
 * not listed here is shown with its own name (a loss when its name says
 * so), so that a new figure shows up without a change of this page.
 */
const WORDS = {
	'datagrams.received': [ _('Received from the socket') ],
	'datagrams.accepted': [ _('Accepted (acted on)') ],
	'datagrams.dropped.too_short': [ _('Dropped: too short'), true ],
	'datagrams.dropped.bad_magic': [ _('Dropped: not this protocol (magic)'), true ],
	'datagrams.dropped.bad_length': [ _('Dropped: wrong length'), true ],
	'datagrams.dropped.bad_crc': [ _('Dropped: damaged (checksum)'), true ],
	'datagrams.dropped.other_type': [ _('Ignored: a type this mode does not act on (own echoes)') ],
	'datagrams.dropped.no_memory': [ _('Dropped: no memory'), true ],
	'datagrams.dropped.not_json': [ _('Dropped: content is not JSON'), true ],
	'datagrams.dropped.incomplete': [ _('Dropped: content incomplete'), true ],
	'datagrams.dropped.text_too_long': [ _('Dropped: a text too long'), true ],
	'datagrams.dropped.bad_address': [ _('Dropped: a bad address'), true ],
	'datagrams.dropped.own_echo': [ _('Ignored: an announcement from this device\'s own address') ],
	'sent.requests': [ _('Requests sent (device)') ],
	'sent.announcements': [ _('Announcements sent (controller)') ],
	'sent.requests_answered': [ _('Requests answered (controller)') ],
	'sent.failed': [ _('Sends failed (no address, or the send failed)'), true ],
	'events.raised': [ _('Hotplug events raised') ],
	'events.coalesced': [ _('Replaced by a newer profile while waiting') ],
	'events.lost': [ _('Lost: no process could be started'), true ],
	'events.killed': [ _('Killed after the time limit'), true ],
	'events.running': [ _('An event process runs now') ],
	'events.running_for': [ _('It runs for (seconds)') ]
};

const SECTIONS = [
	[ 'datagrams', _('Datagrams') ],
	[ 'sent', _('Sent') ],
	[ 'events', _('Hotplug events') ]
];

return view.extend({
	handleSave: null,
	handleSaveApply: null,
	handleReset: null,

	load() {
		return common.call(callStatus);
	},

	renderController(c) {
		if (!L.isObject(c))
			return E('span', { 'data-name': 'controller' },
				c == 'none' ? _('none found yet (searching)') : common.value(c));
		return E('span', { 'data-name': 'controller' }, [
			E('strong', {}, c.ip), ' ',
			_('port %s, %s, MAC %s; known for %s').format(c.port, c.proto, c.mac, common.duration(c.age))
		]);
	},

	renderStatus(st) {
		if (st.error)
			return common.notice(st, 'tavdis');
		const s = st.value;
		const parts = [ common.grid([
			[ _('Mode'), s.mode == 'client' ? _('device (looks for its controller)') : s.mode == 'controller'
				? _('controller (answers the devices)') : common.value(s.mode), 'mode' ],
			[ _('Interface'), common.value(s.interface), 'interface' ],
			[ s.mode == 'controller' ? _('Controller') : _('Controller found'), this.renderController(s.controller) ]
		]) ];

		const all = [];
		const shown = { mode: true, interface: true, controller: true };
		for (const [key, title] of SECTIONS) {
			if (!L.isObject(s[key]))
				continue;
			shown[key] = true;
			const rows = common.flatten(s[key], key).map(([name, value]) => {
				const w = WORDS[name];
				return [ name, w ? w[0] : name, value, w ? !!w[1] : common.looksLikeLoss(name) ];
			});
			all.push(...rows);
			parts.push(E('h4', {}, title), common.counterTable(rows));
		}
		const other = common.flatten(Object.fromEntries(Object.entries(s).filter(([k]) => !shown[k])))
			.map(([name, value]) => [ name, name, value, common.looksLikeLoss(name) ]);
		all.push(...other);
		if (other.length)
			parts.push(E('h4', {}, _('Other figures')), common.counterTable(other));
		parts.splice(1, 0, common.lossSummary(all));
		return E('div', {}, parts);
	},

	render(st) {
		this.box = E('div', { 'id': 'tav-discovery' });
		dom.content(this.box, this.renderStatus(st));
		poll.add(() => this.load().then(s => dom.content(this.box, this.renderStatus(s))));
		return E('div', {}, [
			common.style(),
			E('h2', {}, _('Controller discovery')),
			E('div', { 'class': 'cbi-map-descr' },
				_('tavdis on the LAN: what it found and what it received, sent and raised since it started.')),
			E('div', { 'class': 'cbi-section' }, [ this.box ])
		]);
	}
});
