// The station's page: live view, history, a run's page and the yield
// charts, all from the station's JSON API. Every text that comes from a
// record or the terminal is put into the page as text (textContent), never
// as markup: a terminal line can hold anything the DUT's bytes made of it.
'use strict';

const state = {
  models: [],             // [{number, name, wiring: [...]}]
  verdicts: [],           // the verdicts' names (/api/verdicts)
  runTypes: [],           // the run types' names (/api/run-types)
  historyQuery: '',       // the filter of the history page as a query string
  historyOffset: 0,
  historyLimit: 50,
  view: '',
  charts: {},
  liveSteps: new Map(),   // step name -> list item of the live view
  liveStepLines: null,    // the lines element of the step now running
};

function $(id) { return document.getElementById(id); }

// An element with a class, a text and children; the text is always text.
function el(tag, cls, text, children) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  for (const child of children || []) node.appendChild(child);
  return node;
}

function colorClass(color) {
  return color === 'green' || color === 'red' ? color : 'normal';
}

function verdictClass(verdict) {
  return state.verdicts.includes(verdict) ? 'verdict-' + verdict : '';
}

function modelText(model) {
  if (!model) return 'unknown';
  return model.name + ' (' + model.number + ')';
}

// A station started with --token-reads answers 401 to reads without its
// token: the page asks for it once and keeps it in a cookie of this site
// only, which every read (the live stream's too) then carries.
let tokenAsked = false;
function askForToken() {
  if (tokenAsked) return;
  tokenAsked = true;
  const token = window.prompt('This station shows its records only with its token:');
  if (!token) return;
  document.cookie = 'station-token=' + encodeURIComponent(token) + '; path=/; SameSite=Strict';
  window.location.reload();
}

async function getJson(url) {
  const response = await fetch(url, { headers: { Accept: 'application/json' } });
  if (response.status === 401) askForToken();
  const body = await response.json().catch(() => ({ error: 'no JSON answer' }));
  if (!response.ok) throw new Error(body.error || ('HTTP ' + response.status));
  return body;
}

// ---- filters --------------------------------------------------------------

// The filter form as a query string: empty fields are left out, and the
// times of the datetime inputs are taken as UTC.
function formQuery(form) {
  const params = new URLSearchParams();
  for (const field of form.elements) {
    if (!field.name || field.value === '') continue;
    params.set(field.name, field.type === 'datetime-local' ? field.value + 'Z' : field.value);
  }
  return params.toString();
}

function fillForm(form, query) {
  const params = new URLSearchParams(query);
  for (const field of form.elements) {
    if (!field.name) continue;
    let value = params.get(field.name) || '';
    if (field.type === 'datetime-local') value = value.replace(/(\.\d+)?Z$/, '');
    field.value = value;
  }
}

function fillModelSelect(select, anyText) {
  select.replaceChildren();
  if (anyText) {
    const any = el('option', null, anyText);
    any.value = '';
    select.appendChild(any);
  }
  for (const model of state.models) {
    const option = el('option', null, model.name + ' (' + model.number + ')');
    option.value = String(model.number);
    select.appendChild(option);
  }
}

function fillNameSelect(select, names) {
  const any = el('option', null, 'any');
  any.value = '';
  select.replaceChildren(any);
  for (const name of names) {
    const option = el('option', null, name);
    option.value = name;
    select.appendChild(option);
  }
}

// ---- terminal -------------------------------------------------------------

function terminalLine(line) {
  return el('span', 'line ' + colorClass(line.color), line.text + '\n');
}

function appendTerminal(terminal, line) {
  const atEnd = terminal.scrollTop + terminal.clientHeight >= terminal.scrollHeight - 4;
  terminal.appendChild(terminalLine(line));
  if (atEnd) terminal.scrollTop = terminal.scrollHeight;
}

function stepItem(step, withLines) {
  const item = el('li', step.result || 'running', null, [
    el('span', 'name', step.name),
    el('span', 'result', step.result || '…'),
  ]);
  item.dataset.step = step.name;
  if (withLines) {
    const lines = el('pre', 'terminal step-lines');
    for (const line of step.lines || []) lines.appendChild(terminalLine(line));
    item.appendChild(lines);
  }
  return item;
}

// ---- live view ------------------------------------------------------------

function liveReset() {
  $('live-terminal').replaceChildren();
  $('live-steps').replaceChildren();
  $('live-verdict').hidden = true;
  $('live-retest').hidden = true;
  state.liveSteps.clear();
}

function liveStepFor(name) {
  let item = state.liveSteps.get(name);
  if (!item) {
    item = stepItem({ name: name }, false);
    state.liveSteps.set(name, item);
    $('live-steps').appendChild(item);
  }
  return item;
}

const liveHandlers = {
  'run-start': (data) => {
    liveReset();
    appendTerminal($('live-terminal'), { color: 'normal', text: '— run started ' + (data.started || '') + ' on ' + (data.station || '') + ' —' });
  },
  'line': (data) => {
    appendTerminal($('live-terminal'), data);
    if (data.step) liveStepFor(data.step);
  },
  'step': (data) => {
    const item = liveStepFor(data.name);
    item.className = data.result === 'ok' || data.result === 'failed' ? data.result : 'running';
    item.querySelector('.result').textContent = data.result;
  },
  'run-end': (data) => {
    const record = data.record || {};
    const banner = $('live-verdict');
    banner.replaceChildren(
      el('span', null, 'Verdict: ' + record.verdict + ' '),
      runLink(record.id, 'run ' + record.id));
    if (record.serial_number) {
      banner.append(el('span', null, ' · unit '), unitLink(record.serial_number),
        el('span', null, record.attempt ? ', attempt ' + record.attempt : ''));
    }
    banner.className = 'verdict-banner ' + verdictClass(record.verdict);
    banner.hidden = false;
    const retest = $('live-retest');
    retest.textContent = record.retest_limit_reached
      ? 'Unit ' + record.serial_number + ' has reached its retest limit: attempt ' + record.attempt + ' failed.'
      : '';
    retest.hidden = !record.retest_limit_reached;
    for (const step of record.steps || []) {
      const item = liveStepFor(step.name);
      item.className = step.result;
      item.querySelector('.result').textContent = step.result;
    }
    if (state.view === 'history') loadHistory();
    if (state.view === 'yield') loadYield();
  },
  // What the station wants its operator to know (a disk that refuses the
  // journal, a database that refuses records): shown while in force.
  'status': (data) => {
    const messages = Object.values(data).filter((m) => typeof m === 'string' && m !== '');
    const banner = $('station-status');
    banner.textContent = messages.join(' · ');
    banner.hidden = messages.length === 0;
  },
  // What takes the station out of use until someone looks (a golden unit
  // failed, no golden pass for the period, a worn fixture): on every view.
  'attention': (data) => {
    const entries = Array.isArray(data.attention) ? data.attention : [];
    const banner = $('attention-banner');
    banner.replaceChildren(...entries.map((e) =>
      el('div', null, 'Attention: ' + e.message + (e.since ? ' (since ' + e.since + ')' : ''))));
    banner.hidden = entries.length === 0;
    if (state.view === 'line') loadLine();
  },
  'expect': (data) => {
    const model = state.models.find((m) => m.number === data.model);
    const name = data.model === null ? 'any model' : model ? model.name + ' (' + data.model + ')' : String(data.model);
    $('work-order').textContent = name +
      (data.serial_number ? ', serial number ' + data.serial_number : '') +
      (data.run_type && data.run_type !== 'production' ? ', ' + data.run_type + ' runs' : '');
  },
  // The last code a barcode scanner gave: what it set, or why it was refused.
  'scan': (data) => {
    const line = $('last-scan');
    line.textContent = 'Scanned ' + data.code + ': ' + data.message;
    line.className = data.taken ? 'scan' : 'scan scan-refused';
    line.hidden = false;
  },
};

function openLive() {
  const indicator = $('stream-state');
  const source = new EventSource('/api/live');
  source.onopen = () => { indicator.textContent = 'live'; indicator.className = 'stream-state open'; };
  source.onerror = () => { indicator.textContent = 'reconnecting'; indicator.className = 'stream-state closed'; };
  for (const [type, handler] of Object.entries(liveHandlers)) {
    source.addEventListener(type, (event) => {
      let data;
      try { data = JSON.parse(event.data); } catch (e) { return; }
      handler(data);
    });
  }
}

async function submitExpect(event) {
  event.preventDefault();
  const headers = operatorHeaders();
  const serial = $('expect-serial').value;
  const body = { model: Number($('expect-model').value), serial_number: serial === '' ? null : serial };
  const result = $('expect-result');
  try {
    const response = await fetch('/api/expect', { method: 'POST', headers: headers, body: JSON.stringify(body) });
    const answer = await response.json().catch(() => ({}));
    if (response.status === 401 || response.status === 403) $('expect-form').querySelector('.token-field').hidden = false;
    result.textContent = response.ok ? 'set' : (answer.error || 'refused');
  } catch (e) {
    result.textContent = String(e);
  }
}

// ---- history --------------------------------------------------------------

function runLink(id, text) {
  const link = el('a', null, text);
  link.href = '#/run/' + encodeURIComponent(id);
  return link;
}

// A serial number shown anywhere leads to its unit's view.
function unitLink(serial) {
  const link = el('a', 'unit-link', serial);
  link.href = '#/unit/' + encodeURIComponent(serial);
  return link;
}

function showError(box, error) {
  box.hidden = !error;
  box.textContent = error ? String(error.message || error) : '';
}

// The upload's queue in one line under the history (GET /api/outbox): shown
// once anything was queued, the rejected runs linked to their records.
async function loadOutbox() {
  const line = $('outbox-line');
  let box;
  try {
    box = await getJson('/api/outbox');
  } catch (e) {
    line.hidden = true;
    return;
  }
  line.hidden = box.pending === 0 && box.rejected === 0 && box.last_success === null;
  const parts = [el('span', null, 'Upload: ' + box.pending + ' pending'
    + (box.head && box.head.error ? ' (' + box.head.error + ')' : '')
    + ', ' + box.rejected + ' rejected'
    + ', last delivery ' + (box.last_success || 'never') + '.')];
  for (const r of box.rejected_runs.slice(0, 10)) {
    const link = el('a', null, ' run ' + r.id);
    link.href = '#/run/' + r.id;
    link.title = r.answer;
    parts.push(link, el('span', null, ' (' + r.status + ')'));
  }
  line.replaceChildren(...parts);
}

async function loadHistory() {
  loadOutbox();
  const params = new URLSearchParams(state.historyQuery);
  params.set('limit', String(state.historyLimit));
  params.set('offset', String(state.historyOffset));
  $('history-csv').href = '/api/runs.csv' + (state.historyQuery ? '?' + state.historyQuery : '');
  let page;
  try {
    page = await getJson('/api/runs?' + params.toString());
    showError($('history-error'), null);
  } catch (e) {
    showError($('history-error'), e);
    return;
  }
  const body = $('history-table').querySelector('tbody');
  body.replaceChildren();
  for (const run of page.runs) {
    const row = el('tr', 'run-row', null, [
      el('td', null, null, [runLink(run.id, String(run.id))]),
      el('td', null, run.started),
      el('td', 'station', run.station),
      el('td', 'model', modelText(run.model)),
      el('td', 'serial', null, run.serial_number ? [unitLink(run.serial_number)] : []),
      el('td', 'verdict ' + verdictClass(run.verdict), run.verdict),
      el('td', 'failed-steps', (run.failed_steps || []).join(', ')),
    ]);
    row.dataset.id = String(run.id);
    body.appendChild(row);
  }
  const first = page.total === 0 ? 0 : state.historyOffset + 1;
  $('history-total').textContent = 'Runs ' + first + '–' + (state.historyOffset + page.runs.length) + ' of ' + page.total + '.';
  $('history-newer').disabled = state.historyOffset === 0;
  $('history-older').disabled = state.historyOffset + page.runs.length >= page.total;
}

// ---- a run ----------------------------------------------------------------

function fact(list, name, value) {
  list.appendChild(el('dt', null, name));
  list.appendChild(el('dd', null, value === null || value === undefined ? '' : String(value)));
}

// The model's wiring table with the diagnosed rows marked: each row that a
// diagnosis names shows the fault's kind (and cause).
function drawWiring(record) {
  const table = $('run-wiring');
  const body = table.querySelector('tbody');
  body.replaceChildren();
  const model = record.model && state.models.find((m) => m.number === record.model.number);
  const faults = new Map();
  for (const d of record.diagnosis || []) {
    for (const row of d.rows || []) {
      const list = faults.get(row.tester_pin) || [];
      list.push(d.kind + (d.cause ? ': ' + d.cause : ''));
      faults.set(row.tester_pin, list);
    }
  }
  table.hidden = !model;
  if (!model) return;
  model.wiring.forEach((wire, index) => {
    const fault = faults.get(wire.tester_pin);
    const row = el('tr', fault ? 'fault' : '', null, [
      el('td', null, index), el('td', 'tester-pin', wire.tester_pin), el('td', null, wire.dut_pin),
      el('td', null, wire.dut_number), el('td', null, wire.dut_gpio),
      el('td', 'fault-kind', fault ? fault.join('; ') : ''),
    ]);
    row.dataset.testerPin = wire.tester_pin;
    body.appendChild(row);
  });
}

async function loadRun(id) {
  const facts = $('run-facts');
  facts.replaceChildren();
  $('run-steps').replaceChildren();
  $('run-terminal').replaceChildren();
  let record;
  try {
    record = await getJson('/api/runs/' + encodeURIComponent(id));
  } catch (e) {
    $('run-title').textContent = 'Run ' + id + ': ' + e.message;
    return;
  }
  $('run-title').textContent = 'Run ' + record.id + ': ' + record.verdict;
  $('run-title').className = verdictClass(record.verdict);
  fact(facts, 'Station', record.station);
  fact(facts, 'Model', modelText(record.model));
  fact(facts, 'Work order model', record.expected_model);
  fact(facts, 'Serial number', record.serial_number);
  if (record.serial_number) {
    facts.lastChild.replaceChildren(unitLink(record.serial_number));
    fact(facts, 'Attempt', record.attempt);
  }
  fact(facts, 'Run type', record.run_type || 'production');
  if (record.retest_limit_reached) fact(facts, 'Retest limit', 'reached');
  fact(facts, 'Started', record.started);
  fact(facts, 'Ended', record.ended);
  fact(facts, 'Verdict', record.verdict);
  fact(facts, 'Unexplained bytes', record.unexplained_bytes);
  $('run-json').href = '/api/runs/' + record.id + '?download=1';
  $('run-junit').href = '/api/runs/' + record.id + '/junit?download=1';
  for (const step of record.steps || []) {
    $('run-steps').appendChild(stepItem(step, true));
    for (const line of step.lines || []) $('run-terminal').appendChild(terminalLine(line));
  }
  const diagnosis = $('run-diagnosis');
  diagnosis.replaceChildren();
  for (const d of record.diagnosis || []) {
    const rows = (d.rows || []).map((r) => r.tester_pin + ' (DUT pin ' + r.dut_pin + ')').join(' and ');
    diagnosis.appendChild(el('li', 'fault-' + d.kind, d.kind + ': ' + rows + (d.cause ? ' — ' + d.cause : '')));
  }
  $('run-diagnosis-block').hidden = (record.diagnosis || []).length === 0;
  drawWiring(record);
}

// ---- a unit ---------------------------------------------------------------

async function loadUnit(serial) {
  const body = $('unit-table').querySelector('tbody');
  body.replaceChildren();
  $('unit-summary').textContent = '';
  $('unit-title').textContent = 'Unit ' + serial;
  let unit;
  try {
    unit = await getJson('/api/units/' + encodeURIComponent(serial));
  } catch (e) {
    $('unit-title').textContent = 'Unit ' + serial + ': ' + e.message;
    return;
  }
  const last = unit.runs[unit.runs.length - 1];
  $('unit-summary').textContent = unit.attempts + ' attempts' +
    (unit.total > unit.runs.length ? ', the latest ' + unit.runs.length + ' shown' : '') +
    (last ? '; last verdict ' + last.verdict : '') + '.';
  for (const run of unit.runs) {
    const diagnosis = (run.diagnosis || []).map((d) => d.kind + ' ' + (d.rows || []).map((r) => r.tester_pin).join(','));
    const row = el('tr', 'run-row' + (run.retest_limit_reached ? ' retest-reached' : ''), null, [
      el('td', 'attempt', run.attempt),
      el('td', null, null, [runLink(run.id, String(run.id))]),
      el('td', null, run.started),
      el('td', 'station', run.station),
      el('td', 'run-type', run.run_type),
      el('td', 'verdict ' + verdictClass(run.verdict), run.verdict),
      el('td', 'failed-steps', (run.failed_steps || []).join(', ')),
      el('td', 'diagnosis', diagnosis.join('; ')),
    ]);
    row.dataset.id = String(run.id);
    body.appendChild(row);
  }
}

// ---- yield ----------------------------------------------------------------

function chart(id, config) {
  if (state.charts[id]) state.charts[id].destroy();
  config.options = Object.assign({ responsive: true, maintainAspectRatio: false, animation: false }, config.options || {});
  state.charts[id] = new Chart($(id), config);
  $(id).dataset.points = String(config.data.datasets.reduce((n, d) => n + d.data.length, 0));
}

const palette = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];

function drawYield(rows) {
  const days = [...new Set(rows.map((r) => r.day))].sort();
  const models = new Map();
  for (const r of rows) {
    const key = r.model ? r.model.number : -1;
    if (!models.has(key)) models.set(key, { label: modelText(r.model), byDay: new Map() });
    models.get(key).byDay.set(r.day, r.first_pass_yield * 100);
  }
  const datasets = [...models.values()].map((m, i) => ({
    label: m.label, data: days.map((d) => (m.byDay.has(d) ? m.byDay.get(d) : null)),
    borderColor: palette[i % palette.length], backgroundColor: palette[i % palette.length], spanGaps: true,
  }));
  chart('chart-yield', {
    type: 'line', data: { labels: days, datasets: datasets },
    options: { scales: { y: { min: 0, max: 100, title: { display: true, text: 'first-pass yield %' } } } },
  });
}

function drawPareto(id, entries, labelOf) {
  chart(id, {
    data: {
      labels: entries.map(labelOf),
      datasets: [
        { type: 'bar', label: 'failures', data: entries.map((e) => e.failures), backgroundColor: '#c44', yAxisID: 'y' },
        { type: 'line', label: 'cumulative %', data: entries.map((e) => e.cumulative * 100), borderColor: '#225', yAxisID: 'share' },
      ],
    },
    options: { scales: { y: { beginAtZero: true }, share: { position: 'right', min: 0, max: 100 } } },
  });
}

function percent(share) { return (share * 100).toFixed(1) + ' %'; }

// Both yields of the units (production runs only): per day and model, the
// range's totals, a chart of both per day, and the Pareto of first attempts.
function drawUnitYield(units) {
  const t = units.total;
  $('unit-yield-total').textContent = t.units + ' units: first-pass yield ' + percent(t.first_pass_yield) +
    ', final yield ' + percent(t.final_yield) + ', ' + t.retests_per_unit.toFixed(2) + ' retests per unit.';
  const body = $('unit-yield-table').querySelector('tbody');
  body.replaceChildren();
  for (const r of units.days) {
    body.appendChild(el('tr', null, null, [
      el('td', null, r.day), el('td', null, modelText(r.model)), el('td', null, r.units),
      el('td', null, r.first_pass), el('td', null, percent(r.first_pass_yield)),
      el('td', null, r.final_pass), el('td', null, percent(r.final_yield)),
      el('td', null, r.retests_per_unit.toFixed(2)),
    ]));
  }
  const days = new Map();
  for (const r of units.days) {
    const d = days.get(r.day) || { units: 0, first: 0, final: 0 };
    d.units += r.units; d.first += r.first_pass; d.final += r.final_pass;
    days.set(r.day, d);
  }
  const labels = [...days.keys()].sort();
  const share = (key) => labels.map((day) => (days.get(day)[key] / days.get(day).units) * 100);
  chart('chart-unit-yield', {
    type: 'line',
    data: {
      labels: labels,
      datasets: [
        { label: 'first-pass yield %', data: share('first'), borderColor: palette[0], backgroundColor: palette[0] },
        { label: 'final yield %', data: share('final'), borderColor: palette[2], backgroundColor: palette[2] },
      ],
    },
    options: { scales: { y: { min: 0, max: 100, title: { display: true, text: 'units %' } } } },
  });
  drawPareto('chart-first-steps', units.first_attempts.steps, (e) => e.step);
  drawPareto('chart-first-wires', units.first_attempts.wires, (e) => e.kind + ' ' + e.tester_pin);
}

async function loadYield() {
  let stats;
  try {
    stats = await getJson('/api/stats' + (state.yieldQuery ? '?' + state.yieldQuery : ''));
    showError($('yield-error'), null);
  } catch (e) {
    showError($('yield-error'), e);
    return;
  }
  const body = $('yield-table').querySelector('tbody');
  body.replaceChildren();
  for (const r of stats.yield) {
    body.appendChild(el('tr', null, null, [
      el('td', null, r.day), el('td', null, modelText(r.model)), el('td', null, r.runs), el('td', null, r.passed),
      el('td', null, r.units), el('td', null, r.first_pass), el('td', null, (r.first_pass_yield * 100).toFixed(1) + ' %'),
    ]));
  }
  drawYield(stats.yield);
  drawUnitYield(stats.unit_yield);
  drawPareto('chart-pareto-steps', stats.pareto.steps, (e) => e.step);
  drawPareto('chart-pareto-wires', stats.pareto.wires, (e) => e.kind + ' ' + e.tester_pin + (e.dut_pin ? '/' + e.dut_pin : ''));
}

// ---- the line: golden units, fixtures, audit ------------------------------

// The headers of a change: JSON, the operator's name (kept in this
// browser), and the token when one was typed.
function operatorHeaders() {
  const headers = { 'Content-Type': 'application/json' };
  const name = $('operator-name').value.trim();
  if (name) headers['X-Station-Operator'] = name;
  const token = $('line-token').value || $('expect-token').value;
  if (token) headers.Authorization = 'Bearer ' + token;
  return headers;
}

async function postChange(url, body) {
  const response = await fetch(url, { method: 'POST', headers: operatorHeaders(), body: JSON.stringify(body) });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(answer.error || ('HTTP ' + response.status));
  return answer;
}

function auditValue(value) {
  return value === null || value === undefined ? '' : typeof value === 'string' ? value : JSON.stringify(value);
}

async function loadAudit() {
  const query = state.auditAfter ? '?after=' + encodeURIComponent(state.auditAfter) : '';
  const page = await getJson('/api/audit' + query);
  state.auditNext = page.next;
  $('audit-older').disabled = page.next === null;
  $('audit-table').tBodies[0].replaceChildren(...page.entries.map((e) => el('tr', null, null, [
    el('td', null, e.time), el('td', null, e.station), el('td', null, e.operator), el('td', null, e.address),
    el('td', null, e.change), el('td', null, e.subject), el('td', null, auditValue(e.old)),
    el('td', null, auditValue(e.new))])));
}

async function loadLine() {
  const box = $('line-error');
  try {
    const golden = await getJson('/api/golden');
    $('golden-list').replaceChildren(...golden.golden.map((g) =>
      el('li', null, null, [runLinkToUnit(g.serial_number), el('span', 'note', ' added ' + g.added)])));
    const fixtures = await getJson('/api/fixtures');
    $('fixture-table').tBodies[0].replaceChildren(...fixtures.fixtures.map((f) => {
      const button = el('button', null, 'Serviced');
      button.type = 'button';
      button.addEventListener('click', async () => {
        try {
          await postChange('/api/fixtures/' + encodeURIComponent(f.id) + '/serviced', {});
          loadLine();
        } catch (e) {
          showError(box, e);
        }
      });
      return el('tr', null, null, [el('td', null, f.id), el('td', null, f.cycles), el('td', null, f.last_cycle || ''),
        el('td', null, f.limit_reached || ''), el('td', null, f.serviced || ''), el('td', null, null, [button])]);
    }));
    await loadAudit();
    box.hidden = true;
  } catch (e) {
    showError(box, e);
  }
}

// A serial number links to its runs in the history.
function runLinkToUnit(serial) {
  const link = el('a', null, serial);
  link.href = '#/history?serial_number=' + encodeURIComponent(serial);
  return link;
}

async function changeGolden(golden) {
  const result = $('golden-result');
  try {
    const answer = await postChange('/api/golden', { serial_number: $('golden-serial').value, golden: golden });
    result.textContent = answer.changed ? (golden ? 'added' : 'removed') : 'no change';
    loadLine();
  } catch (e) {
    result.textContent = String(e.message || e);
  }
}

// ---- routing --------------------------------------------------------------

function route() {
  const hash = location.hash || '#/live';
  const [path, query] = hash.slice(1).split('?');
  const parts = path.split('/').filter(Boolean);
  const view = parts[0] || 'live';
  state.view = view;
  for (const name of ['live', 'history', 'run', 'unit', 'yield', 'line']) {
    $('view-' + name).hidden = name !== view;
    const link = $('nav-' + name);
    if (link) link.className = name === view ? 'current' : '';
  }
  if (view === 'history') {
    state.historyQuery = query || '';
    state.historyOffset = 0;
    fillForm($('history-filter'), state.historyQuery);
    loadHistory();
  } else if (view === 'run') {
    loadRun(parts[1] || '');
  } else if (view === 'unit') {
    let serial = '';
    try { serial = decodeURIComponent(parts.slice(1).join('/')); } catch (e) { serial = ''; }
    loadUnit(serial);
  } else if (view === 'yield') {
    state.yieldQuery = query || '';
    fillForm($('yield-filter'), state.yieldQuery);
    loadYield();
  } else if (view === 'line') {
    state.auditAfter = null;
    loadLine();
  }
}

async function start() {
  try {
    state.models = await getJson('/api/models');
  } catch (e) {
    state.models = [];
  }
  try {
    state.verdicts = await getJson('/api/verdicts');
  } catch (e) {
    state.verdicts = [];
  }
  try {
    state.runTypes = await getJson('/api/run-types');
  } catch (e) {
    state.runTypes = [];
  }
  fillNameSelect($('history-filter').elements.verdict, state.verdicts);
  fillNameSelect($('history-filter').elements.run_type, state.runTypes);
  fillModelSelect($('expect-model'), null);
  fillModelSelect($('history-filter').elements.model, 'any');
  fillModelSelect($('yield-filter').elements.model, 'any');
  $('expect-form').addEventListener('submit', submitExpect);
  $('history-filter').addEventListener('submit', (e) => {
    e.preventDefault();
    location.hash = '#/history?' + formQuery($('history-filter'));
  });
  $('yield-filter').addEventListener('submit', (e) => {
    e.preventDefault();
    location.hash = '#/yield?' + formQuery($('yield-filter'));
  });
  $('history-older').addEventListener('click', () => { state.historyOffset += state.historyLimit; loadHistory(); });
  $('history-newer').addEventListener('click', () => {
    state.historyOffset = Math.max(0, state.historyOffset - state.historyLimit);
    loadHistory();
  });
  $('operator-name').value = localStorage.getItem('station-operator') || '';
  $('operator-name').addEventListener('change', () => localStorage.setItem('station-operator', $('operator-name').value.trim()));
  $('golden-form').addEventListener('submit', (e) => { e.preventDefault(); changeGolden(true); });
  $('golden-remove').addEventListener('click', () => changeGolden(false));
  $('audit-older').addEventListener('click', () => { state.auditAfter = state.auditNext; loadAudit().catch((e) => showError($('line-error'), e)); });
  $('audit-newest').addEventListener('click', () => { state.auditAfter = null; loadAudit().catch((e) => showError($('line-error'), e)); });
  window.addEventListener('hashchange', route);
  route();
  openLive();
}

document.addEventListener('DOMContentLoaded', start);
