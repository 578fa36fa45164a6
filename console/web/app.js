// The console's page. Every value that came from a box is shown as text:
// nothing here builds markup from data (no innerHTML), and links carry
// encoded serials only.
'use strict';

const POLL_MS = 3000;
const PAGE = 100;
let timer = null;
let generation = 0;

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function link(href, text) {
  return el('a', { href: href, 'data-nav': '' }, text);
}

const boxHref = (sn) => '/boxes/' + encodeURIComponent(sn);
const taskHref = (id) => '/tasks/' + encodeURIComponent(id);

async function api(path) {
  const r = await fetch(path, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
  if (r.status === 401) { location.reload(); throw new Error('sign in'); }
  if (r.status === 404) return null;
  if (!r.ok) throw new Error(path + ': HTTP ' + r.status);
  return r.json();
}

function show(...nodes) {
  const v = document.getElementById('view');
  v.replaceChildren(...nodes);
}

function setStatus(text, bad) {
  const s = document.getElementById('status');
  s.textContent = text;
  s.className = 'status' + (bad ? ' error' : '');
}

function ago(rfc) {
  if (!rfc) return 'never';
  const s = Math.max(0, Math.round((Date.now() - Date.parse(rfc)) / 1000));
  if (s < 120) return s + ' s ago';
  if (s < 7200) return Math.round(s / 60) + ' min ago';
  if (s < 172800) return Math.round(s / 3600) + ' h ago';
  return Math.round(s / 86400) + ' d ago';
}

function stateCell(box) {
  return el('td', { class: box.state || (box.online ? 'online' : 'offline') }, box.state || (box.online ? 'online' : 'offline'));
}

// A line plot in SVG built from numbers only.
function plot(title, points, pick) {
  const w = 420, h = 120, pad = 24;
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('width', w);
  svg.setAttribute('height', h);
  const ys = points.map(pick);
  const max = Math.max(1, ...ys);
  if (points.length > 1) {
    const t0 = points[0][0], t1 = points[points.length - 1][0];
    const span = Math.max(1, t1 - t0);
    const line = document.createElementNS(svg.namespaceURI, 'polyline');
    line.setAttribute('points', points.map((p, i) =>
      (pad + (p[0] - t0) / span * (w - pad - 4)).toFixed(1) + ',' + (h - 14 - ys[i] / max * (h - 24)).toFixed(1)).join(' '));
    svg.append(line);
  }
  const label = document.createElementNS(svg.namespaceURI, 'text');
  label.setAttribute('x', 2);
  label.setAttribute('y', 10);
  label.textContent = 'max ' + max;
  svg.append(label);
  return el('div', { class: 'plot' }, el('div', {}, title), svg);
}

// Views. Each returns a refresh function that the poller calls again.

function overview() {
  return async (gen) => {
    const s = await api('/api/stats');
    if (gen !== generation) return;
    const b = s.boxes;
    const versions = Object.entries(s.versions).sort((a, c) => c[1] - a[1]);
    const top = Math.max(1, ...versions.map((v) => v[1]));
    show(
      el('h1', {}, 'Overview'),
      el('div', { class: 'cards', id: 'counts' },
        el('div', { class: 'card' }, el('div', { class: 'n online', id: 'count-online' }, b.online), 'online'),
        el('div', { class: 'card' }, el('div', { class: 'n offline', id: 'count-offline' }, b.offline), 'offline'),
        el('div', { class: 'card' }, el('div', { class: 'n never', id: 'count-never' }, b.never), 'never heard'),
        el('div', { class: 'card' }, el('div', { class: 'n' }, s.intake.lagSeconds.toFixed(1) + ' s'), 'intake lag'),
        el('div', { class: 'card' }, el('div', { class: 'n' }, s.tasks.total), 'tasks')),
      el('h2', {}, 'Over the last hours'),
      el('div', { class: 'plots' },
        plot('Boxes online', s.series, (p) => p[1]),
        plot('Reports per second', s.series, (p) => p[2])),
      el('h2', {}, 'Boxes by version'),
      el('table', { id: 'versions' },
        el('thead', {}, el('tr', {}, el('th', {}, 'Version'), el('th', {}, 'Boxes'), el('th', {}, ''))),
        el('tbody', {}, ...versions.map(([v, n]) => el('tr', {},
          el('td', {}, link('/boxes?version=' + encodeURIComponent(v), v || '(none)')),
          el('td', {}, n),
          el('td', {}, el('span', { class: 'bar' }))))))
    );
    // Widths set through the DOM, not a style attribute built from text.
    document.querySelectorAll('#versions .bar').forEach((bar, i) => {
      bar.style.width = Math.round(versions[i][1] / top * 200) + 'px';
    });
    setStatus('updated ' + new Date().toLocaleTimeString());
  };
}

const FILTERS = ['state', 'version', 'vendor', 'organization', 'pipe', 'mode'];

function boxes() {
  const params = new URLSearchParams(location.search);
  const search = el('input', { type: 'search', id: 'search', placeholder: 'serial contains…', value: params.get('q') || '' });
  const state = el('select', { id: 'filter-state' },
    el('option', { value: '' }, 'any state'), el('option', { value: 'online' }, 'online'),
    el('option', { value: 'offline' }, 'offline'), el('option', { value: 'never' }, 'never heard'));
  state.value = params.get('state') || '';
  const inputs = { q: search, state: state };
  const filters = el('div', { class: 'filters' }, search, state);
  for (const f of FILTERS.slice(1)) {
    inputs[f] = el('input', { type: 'text', id: 'filter-' + f, placeholder: f, size: 10, value: params.get(f) || '' });
    filters.append(inputs[f]);
  }
  const tbody = el('tbody', {});
  const info = el('span', { id: 'page-info' });
  const prev = el('button', { id: 'prev' }, '‹ previous');
  const next = el('button', { id: 'next' }, 'next ›');
  let sort = params.get('sort') || 'sn';
  let order = params.get('order') || 'asc';
  let page = Math.max(0, parseInt(params.get('page') || '0', 10) || 0);
  const cols = [['sn', 'Serial'], ['state', 'State'], ['version', 'Version'], ['vendor', 'Vendor'],
    ['organization', 'Organization'], ['pipe', 'Pipe'], ['mode', 'Mode'], ['lastSeen', 'Last seen']];
  const head = el('tr', {}, ...cols.map(([k, t]) => {
    const sortable = k !== 'state';
    return el('th', sortable ? { class: 'sortable', onclick: () => {
      order = sort === k && order === 'asc' ? 'desc' : 'asc';
      sort = k; page = 0; changed();
    } } : {}, t);
  }));
  const table = el('table', { id: 'boxes-table' }, el('thead', {}, head), tbody);
  show(el('h1', {}, 'Boxes'), filters, el('div', { class: 'pager' }, prev, next, info), table);

  const query = () => {
    const q = new URLSearchParams();
    for (const [k, input] of Object.entries(inputs)) if (input.value) q.set(k, input.value);
    if (sort !== 'sn') q.set('sort', sort);
    if (order !== 'asc') q.set('order', order);
    return q;
  };
  let debounce = null;
  const changed = () => {
    const q = query();
    if (page > 0) q.set('page', page);
    history.replaceState(null, '', '/boxes' + (q.toString() ? '?' + q : ''));
    refresh(generation);
  };
  search.addEventListener('input', () => { clearTimeout(debounce); page = 0; debounce = setTimeout(changed, 250); });
  for (const input of Object.values(inputs)) if (input !== search) input.addEventListener('change', () => { page = 0; changed(); });
  prev.addEventListener('click', () => { page = Math.max(0, page - 1); changed(); });
  next.addEventListener('click', () => { page += 1; changed(); });

  const refresh = async (gen) => {
    const q = query();
    q.set('limit', PAGE);
    q.set('offset', page * PAGE);
    const r = await api('/api/boxes?' + q);
    if (gen !== generation) return;
    const last = Math.max(0, Math.ceil(r.total / PAGE) - 1);
    if (page > last && r.total > 0) { page = last; return refresh(gen); }
    // One pass over at most a page of rows: the server does the filtering.
    tbody.replaceChildren(...r.boxes.map((b) => el('tr', { 'data-sn': b.sn },
      el('td', {}, link(boxHref(b.sn), b.sn)), stateCell(b), el('td', {}, b.version),
      el('td', {}, b.vendor), el('td', {}, b.organization), el('td', {}, b.pipe), el('td', {}, b.mode),
      el('td', { title: b.lastSeen }, ago(b.lastSeen)))));
    info.textContent = r.total === 0 ? 'no boxes' :
      `${page * PAGE + 1}–${page * PAGE + r.boxes.length} of ${r.total}`;
    prev.disabled = page === 0;
    next.disabled = page >= last;
    setStatus('updated ' + new Date().toLocaleTimeString());
  };
  return refresh;
}

function details(pairs) {
  const dl = el('dl', { class: 'details' });
  for (const [k, v] of pairs) dl.append(el('dt', {}, k), el('dd', { 'data-field': k }, v));
  return dl;
}

function resultTable(id, rows, first) {
  return el('table', { id: id },
    el('thead', {}, el('tr', {}, el('th', {}, first), el('th', {}, 'Outcome'), el('th', {}, 'Exit code'),
      el('th', {}, 'Seconds'), el('th', {}, 'Output'))),
    el('tbody', {}, ...rows));
}

function outcomeClass(o) {
  return { ok: 'ok', failed: 'failed', 'no answer': 'noanswer', 'not sent': 'notsent' }[o] || '';
}

function box(sn) {
  return async (gen) => {
    const b = await api('/api/boxes/' + encodeURIComponent(sn));
    if (gen !== generation) return;
    if (!b) { show(el('h1', {}, 'No such box'), el('p', {}, sn)); return; }
    show(
      el('h1', { id: 'box-sn' }, b.sn),
      details([['State', b.state], ['Version', b.version], ['Vendor', b.vendor], ['Organization', b.organization],
        ['Pipe', b.pipe], ['Mode', b.mode], ['Deployment', b.deploy], ['First seen', b.firstSeen],
        ['Last heartbeat', b.lastHeartbeat], ['Last report', b.lastReport],
        ['Businesses', JSON.stringify(b.businesses)], ['Plugins', JSON.stringify(b.plugins)]]),
      el('h2', {}, 'Tasks'),
      resultTable('box-tasks', b.tasks.map((t) => el('tr', {},
        el('td', {}, link(taskHref(t.taskId), t.taskId)),
        el('td', { class: t.status === 1 ? 'ok' : 'failed' }, t.status === 1 ? 'ok' : 'failed'),
        el('td', {}, t.exitCode), el('td', {}, t.seconds), el('td', {}, el('pre', { class: 'output' }, t.output)))), 'Task'),
      el('h2', {}, 'Events'),
      el('table', { id: 'box-events' },
        el('thead', {}, el('tr', {}, el('th', {}, 'When'), el('th', {}, 'Type'), el('th', {}, 'Report'))),
        el('tbody', {}, ...b.events.map((e) => el('tr', {}, el('td', {}, e.at), el('td', {}, e.type),
          el('td', {}, el('pre', { class: 'output' }, e.body)))))));
    setStatus('updated ' + new Date().toLocaleTimeString());
  };
}

function tasks() {
  return async (gen) => {
    const r = await api('/api/tasks?limit=200');
    if (gen !== generation) return;
    show(el('h1', {}, 'Tasks'),
      el('p', { class: 'muted' }, r.total + ' tasks kept'),
      el('table', { id: 'tasks-table' },
        el('thead', {}, el('tr', {}, ...['Task', 'Kind', 'Group', 'Sent', 'Expected', 'OK', 'Failed', 'No answer', 'Not sent'].map((t) => el('th', {}, t)))),
        el('tbody', {}, ...r.tasks.map((t) => el('tr', { 'data-task': t.taskId },
          el('td', {}, link(taskHref(t.taskId), t.taskId)), el('td', {}, t.kind), el('td', {}, t.group),
          el('td', { title: t.sentAt }, ago(t.sentAt)), el('td', {}, t.summary.expected),
          el('td', { class: 'ok' }, t.summary.ok), el('td', { class: 'failed' }, t.summary.failed),
          el('td', { class: 'noanswer' }, t.summary.noAnswer), el('td', { class: 'notsent' }, t.summary.notSent))))));
    setStatus('updated ' + new Date().toLocaleTimeString());
  };
}

function task(id) {
  return async (gen) => {
    const t = await api('/api/tasks/' + encodeURIComponent(id));
    if (gen !== generation) return;
    if (!t) { show(el('h1', {}, 'No such task'), el('p', {}, id)); return; }
    const s = t.summary;
    show(
      el('h1', { id: 'task-id' }, 'Task ' + t.taskId),
      el('div', { class: 'cards', id: 'summary' },
        ...[['expected', s.expected, ''], ['ok', s.ok, 'ok'], ['failed', s.failed, 'failed'],
          ['noAnswer', s.noAnswer, 'noanswer'], ['notSent', s.notSent, 'notsent']].map(([k, n, c]) =>
          el('div', { class: 'card' }, el('div', { class: 'n ' + c, 'data-summary': k }, n), k))),
      details([['Kind', t.kind], ['Group', t.group], ['Sent', t.sentAt]]),
      el('h2', {}, 'Outcomes'),
      resultTable('results', t.results.map((a) => el('tr', { 'data-sn': a.sn },
        el('td', {}, link(boxHref(a.sn), a.sn)),
        el('td', { class: outcomeClass(a.outcome) }, a.outcome),
        el('td', {}, a.exitCode ?? ''), el('td', {}, a.seconds ?? ''),
        el('td', {}, el('pre', { class: 'output' }, a.output ?? '')))), 'Box'),
      el('h2', {}, 'Task message'),
      el('pre', { class: 'output', id: 'task-body' }, t.task));
    setStatus('updated ' + new Date().toLocaleTimeString());
  };
}

function route() {
  generation += 1;
  clearInterval(timer);
  const path = location.pathname;
  let refresh;
  let nav = 'overview';
  if (path === '/boxes') { refresh = boxes(); nav = 'boxes'; }
  else if (path.startsWith('/boxes/')) { refresh = box(decodeURIComponent(path.slice(7))); nav = 'boxes'; }
  else if (path === '/tasks') { refresh = tasks(); nav = 'tasks'; }
  else if (path.startsWith('/tasks/')) { refresh = task(decodeURIComponent(path.slice(7))); nav = 'tasks'; }
  else refresh = overview();
  for (const a of document.querySelectorAll('header nav a')) a.classList.toggle('active', a.id === 'nav-' + nav);
  const gen = generation;
  const tick = () => refresh(gen).catch((e) => setStatus(String(e.message || e), true));
  tick();
  timer = setInterval(tick, POLL_MS);
}

document.addEventListener('click', (ev) => {
  const a = ev.target.closest && ev.target.closest('a[data-nav]');
  if (!a || ev.ctrlKey || ev.metaKey || ev.shiftKey || ev.button !== 0) return;
  ev.preventDefault();
  history.pushState(null, '', a.getAttribute('href'));
  route();
});
window.addEventListener('popstate', route);
route();
