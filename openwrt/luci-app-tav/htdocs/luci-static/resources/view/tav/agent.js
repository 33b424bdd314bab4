'use strict';
'require view';
'require rpc';
'require poll';
'require dom';
'require tav.common as common';

const callInfo = rpc.declare({ object: 'tavac', method: 'info', reject: true });
const callStats = rpc.declare({ object: 'tavac', method: 'stats', reject: true });
const callClients = rpc.declare({ object: 'tavac', method: 'get_client', reject: true });

/* Clients a page of the registry shows. */
const PAGE_SIZE = 50;

/*
 * The counters this page knows, in the order shown, by group: [name, words,
 * loss]. A member of the reply not listed here is shown under "Other
 * counters" with its own name, so that a counter added to the agent shows
 * up without a change of this page.
 */
const GROUPS = [
	[ _('Messages from the broker'), [
		[ 'received_upload', _('Uploads from devices') ],
		[ 'received_rpc_rsp', _('Replies of devices to calls') ],
		[ 'received_offline', _('Offline notices') ],
		[ 'received_other', _('Messages on other topics') ],
		[ 'received_empty', _('Dropped: no payload'), true ],
		[ 'received_resent', _('Sent again after a reconnect and already handled (dropped)') ]
	] ],
	[ _('Workers'), [
		[ 'workers_started', _('Started') ],
		[ 'workers_failed_pipe', _('Not started: no pipe (out of descriptors)'), true ],
		[ 'workers_failed_fork', _('Not started: no process or no memory'), true ],
		[ 'workers_failed_exec', _('Worker program missing or not executable'), true ],
		[ 'envelopes_too_large', _('Messages too large for the worker (over 128 KiB)'), true ],
		[ 'envelopes_failed', _('Messages without memory for their envelope'), true ],
		[ 'workers_exit_zero', _('Ended well') ],
		[ 'workers_exit_nonzero', _('Ended with an error'), true ],
		[ 'workers_signalled', _('Killed by a signal'), true ],
		[ 'workers_running', _('Running now') ],
		[ 'workers_running_max', _('Most running at once') ]
	] ],
	[ _('Waiting'), [
		[ 'queue_waiting', _('Messages waiting for a free worker now') ],
		[ 'queue_max', _('Most messages waiting at once') ],
		[ 'queue_dropped', _('Messages dropped: the wait queue was full'), true ],
		[ 'outbox_lines', _('Worker lines waiting for the broker now') ],
		[ 'outbox_bytes_max', _('Most bytes of worker lines waiting') ],
		[ 'pub_waiting', _('Bus publications waiting for the broker now') ]
	] ],
	[ _('Publications'), [
		[ 'published', _('Handed to the broker') ],
		[ 'publish_refused', _('Refused: no session or no memory'), true ],
		[ 'pub_refused', _('pub and pub_group calls refused: no room'), true ],
		[ 'lines_too_long', _('Worker lines dropped: 8 KiB or longer'), true ]
	] ],
	[ _('Session'), [
		[ 'connections_accepted', _('Connections accepted') ],
		[ 'connections_lost', _('Connections lost or refused'), true ],
		[ 'mqtt_v5_refused', _('MQTT v5 refused by the broker (then 3.1.1)') ],
		[ 'connected_seconds', _('Connected for (seconds)') ],
		[ 'bus_reconnections', _('Reconnections to the bus') ]
	] ]
];

const KNOWN = {};
for (const [, members] of GROUPS)
	for (const [name] of members)
		KNOWN[name] = true;

return view.extend({
	handleSave: null,
	handleSaveApply: null,
	handleReset: null,

	page: 0,
	filter: '',

	load() {
		return Promise.all([
			common.call(callInfo),
			common.call(callStats),
			common.call(callClients)
		]);
	},

	renderSession(info, stats) {
		if (info.error)
			return common.notice(info, 'tavac');
		const i = info.value;
		const rows = [
			[ _('Broker session'), i.status, 'status' ],
			[ _('Broker'), '%s:%s'.format(i.broker, i.port), 'broker' ],
			[ _('Agent version'), i.version, 'version' ]
		];
		if (!stats.error && stats.value.connected_seconds != null)
			rows.push([ _('Connected for'), common.duration(stats.value.connected_seconds), 'connected_for' ]);
		return common.grid(rows);
	},

	renderCounters(stats) {
		if (stats.error)
			return common.notice(stats, 'tavac');
		const members = common.flatten(stats.value);
		const values = {};
		for (const [name, value] of members)
			values[name] = value;

		const sections = [];
		const all = [];
		for (const [title, known] of GROUPS) {
			const rows = known.filter(([name]) => name in values)
				.map(([name, words, loss]) => [ name, words, values[name], !!loss ]);
			all.push(...rows);
			if (rows.length)
				sections.push(E('h4', {}, title), common.counterTable(rows));
		}
		const other = members.filter(([name]) => !KNOWN[name])
			.map(([name, value]) => [ name, name, value, common.looksLikeLoss(name) ]);
		all.push(...other);
		if (other.length)
			sections.push(E('h4', {}, _('Other counters')), common.counterTable(other));

		return E('div', {}, [ common.lossSummary(all) ].concat(sections));
	},

	renderClients(clients) {
		if (clients.error)
			return common.notice(clients, 'tavac');
		const list = Array.isArray(clients.value.client) ? clients.value.client : [];
		const needle = this.filter.toLowerCase();
		const shown = needle
			? list.filter(c => String(c.id).toLowerCase().includes(needle) ||
				String(c.info ?? '').toLowerCase().includes(needle))
			: list;
		const pages = Math.max(1, Math.ceil(shown.length / PAGE_SIZE));
		this.page = Math.min(this.page, pages - 1);
		const first = this.page * PAGE_SIZE;
		const rows = shown.slice(first, first + PAGE_SIZE);

		const go = page => {
			this.page = page;
			dom.content(this.clientBox, this.renderClients(this.lastClients));
		};
		const pager = E('div', { 'class': 'tav-pager' }, [
			E('button', { 'class': 'btn cbi-button', 'data-page': 'first', 'disabled': this.page == 0 ? '' : null,
				'click': () => go(0) }, '«'),
			E('button', { 'class': 'btn cbi-button', 'data-page': 'previous', 'disabled': this.page == 0 ? '' : null,
				'click': () => go(this.page - 1) }, '‹'),
			E('span', { 'data-name': 'client_range' }, shown.length
				? _('%d to %d of %d').format(first + 1, first + rows.length, shown.length)
				: _('none')),
			E('button', { 'class': 'btn cbi-button', 'data-page': 'next', 'disabled': this.page >= pages - 1 ? '' : null,
				'click': () => go(this.page + 1) }, '›'),
			E('button', { 'class': 'btn cbi-button', 'data-page': 'last', 'disabled': this.page >= pages - 1 ? '' : null,
				'click': () => go(pages - 1) }, '»')
		]);

		return E('div', {}, [
			E('p', {}, [ _('Clients in the registry: '), E('strong', { 'data-name': 'count' }, String(clients.value.count)),
				needle ? _(' (%d match the filter)').format(shown.length) : '' ]),
			pager,
			E('table', { 'class': 'table', 'data-name': 'clients' }, [
				E('tr', { 'class': 'tr table-titles' }, [
					E('th', { 'class': 'th' }, _('Client id')),
					E('th', { 'class': 'th' }, _('Online')),
					E('th', { 'class': 'th' }, _('Info'))
				])
			].concat(rows.map(c => E('tr', { 'class': 'tr', 'data-client': c.id }, [
				E('td', { 'class': 'td' }, c.id),
				E('td', { 'class': 'td' }, c.online == 1 ? _('yes') : c.online == 0 ? _('no') : String(c.online)),
				E('td', { 'class': 'td' }, c.info ?? '')
			]))))
		]);
	},

	update(data) {
		const [info, stats, clients] = data;
		this.lastClients = clients;
		dom.content(this.sessionBox, this.renderSession(info, stats));
		dom.content(this.counterBox, this.renderCounters(stats));
		dom.content(this.clientBox, this.renderClients(clients));
	},

	render(data) {
		this.sessionBox = E('div', { 'id': 'tav-session' });
		this.counterBox = E('div', { 'id': 'tav-counters' });
		this.clientBox = E('div', { 'id': 'tav-clients' });
		const filter = E('input', {
			'type': 'search', 'class': 'cbi-input-text', 'id': 'tav-client-filter',
			'placeholder': _('Filter by id or info'),
			'input': ev => {
				this.filter = ev.target.value;
				this.page = 0;
				dom.content(this.clientBox, this.renderClients(this.lastClients));
			}
		});
		this.update(data);
		poll.add(() => this.load().then(d => this.update(d)));

		return E('div', {}, [
			common.style(),
			E('h2', {}, _('Controller agent')),
			E('div', { 'class': 'cbi-map-descr' },
				_('The MQTT session of tavac, its counters since it started, and the client registry.')),
			E('div', { 'class': 'cbi-section' }, [ E('h3', {}, _('Session')), this.sessionBox ]),
			E('div', { 'class': 'cbi-section' }, [ E('h3', {}, _('Counters since the start')), this.counterBox ]),
			E('div', { 'class': 'cbi-section' }, [ E('h3', {}, _('Client registry')), filter, this.clientBox ])
		]);
	}
});
