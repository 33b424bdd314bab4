// Headless Chromium for the page tests, driven by one JSON command a line on
// standard input, one JSON answer a line on standard output:
//   {"op":"open","url":...,"fixed_time_ms":N?}  a new tab (the last one is closed)
//   {"op":"login","url":...,"username":...,"password":...}  the login page's form
//   {"op":"eval","expr":...}        the value of a JavaScript expression in the tab
//   {"op":"wait","expr":...,"timeout_ms":N}  until the expression is true
//   {"op":"click","selector":...}
//   {"op":"screenshot","path":...}
//   {"op":"calls"}                  every ubus call the tab made, with its answer
//   {"op":"problems"}               console errors, page errors, failed requests
//   {"op":"quit"}
// Answers: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
'use strict';

const path = require('path');
const readline = require('readline');
const { chromium } = require(path.join(process.env.TAV_NPM_DIR, 'node_modules', 'playwright-core'));

let browser, context, page;
let calls = [], problems = [];

function watch(p) {
	calls = [];
	problems = [];
	p.on('console', m => {
		if (m.type() === 'error')
			problems.push('console error: ' + m.text());
	});
	p.on('pageerror', e => problems.push('page error: ' + e.message));
	p.on('requestfailed', r => problems.push('request failed: ' + r.url() + ' ' + (r.failure() || {}).errorText));
	p.on('response', async res => {
		const req = res.request();
		if (res.status() >= 400)
			problems.push('HTTP ' + res.status() + ': ' + req.url());
		if (!/^\/ubus\/?$/.test(new URL(req.url()).pathname))
			return;
		let sent, got;
		try {
			sent = JSON.parse(req.postData() || 'null');
			got = await res.json();
		} catch (e) {
			return;
		}
		const reqs = Array.isArray(sent) ? sent : [ sent ];
		const reps = Array.isArray(got) ? got : [ got ];
		reqs.forEach((q, i) => {
			if (!q || q.method !== 'call')
				return;
			const r = reps.find(x => x && x.id === q.id) || reps[i] || {};
			calls.push({ object: q.params[1], method: q.params[2], args: q.params[3],
				session: q.params[0], error: r.error ? r.error.code : null,
				status: Array.isArray(r.result) ? r.result[0] : null });
		});
	});
}

async function newTab(fixedTime) {
	// A context of its own for each tab: a clock set for one stays there.
	if (context)
		await context.close();
	context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
	page = await context.newPage();
	if (fixedTime)
		await page.clock.setFixedTime(fixedTime);
	watch(page);
	return page;
}

const ops = {
	async open(c) {
		await newTab(c.fixed_time_ms);
		await page.goto(c.url, { waitUntil: 'load' });
		return page.url();
	},
	async login(c) {
		await newTab(c.fixed_time_ms);
		await page.goto(c.url, { waitUntil: 'load' });
		await page.fill('#username', c.username);
		await page.fill('#password', c.password);
		await Promise.all([ page.waitForURL(u => !/login\.html/.test(u.pathname)), page.click('#submit') ]);
		return page.url();
	},
	async eval(c) {
		return page.evaluate(c.expr);
	},
	async wait(c) {
		await page.waitForFunction(c.expr, null, { timeout: c.timeout_ms || 10000, polling: 100 });
		return true;
	},
	async click(c) {
		await page.click(c.selector);
		return true;
	},
	async screenshot(c) {
		await page.screenshot({ path: c.path, fullPage: true });
		return c.path;
	},
	async calls() {
		return calls;
	},
	async problems() {
		return problems;
	},
	async quit() {
		await browser.close();
		process.exit(0);
	}
};

(async () => {
	browser = await chromium.launch({
		executablePath: process.env.TAV_CHROMIUM || '/usr/bin/chromium',
		args: [ '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage' ]
	});
	process.stdout.write(JSON.stringify({ ok: true, value: browser.version() }) + '\n');
	const rl = readline.createInterface({ input: process.stdin });
	for await (const line of rl) {
		let answer;
		try {
			const c = JSON.parse(line);
			answer = { ok: true, value: await ops[c.op](c) };
		} catch (e) {
			answer = { ok: false, error: String(e && e.stack || e) };
		}
		process.stdout.write(JSON.stringify(answer) + '\n');
	}
	await browser.close();
})().catch(e => {
	process.stdout.write(JSON.stringify({ ok: false, error: String(e && e.stack || e) }) + '\n');
	process.exit(1);
});
