// simhost view's page: a run as stacked panels on one time axis, every zoom a request for
// that window (the server sends every step, or min..max and the mean per pixel column);
// two cursors; the summary. A sweep as a table, its metrics against its varied keys, and
// each case's details. Everything comes from the server that served this page: its
// addresses are relative, under the token's path.
"use strict";

const $ = (id) => document.getElementById(id);

async function get(path) {
  const response = await fetch(path, {cache: "no-store"});
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

function showError(e) {
  const box = $("error");
  box.textContent = String(e.message || e);
  box.hidden = false;
}

function fmt(v) {
  if (v === null || v === undefined) return "";
  if (typeof v !== "number") return String(v);
  return Number.isInteger(v) ? String(v) : String(Number(v.toPrecision(8)));
}

// A time tick in the unit the axis's range reads in (9 ms, 250 µs), the same for every tick
// of the axis, rather than 9.00e-3.
function timeTick(v, granularity, opts, g) {
  const [x0, x1] = g.xAxisRange();
  const largest = Math.max(Math.abs(x0), Math.abs(x1));
  const units = [[1, "s"], [1e-3, "ms"], [1e-6, "\u00b5s"], [1e-9, "ns"]];
  let [scale, name] = units[units.length - 1];
  for (const [s, n] of units) {
    if (largest >= s) { [scale, name] = [s, n]; break; }
  }
  return v === 0 ? "0" : String(Number((v / scale).toPrecision(8))) + " " + name;
}

// ------------------------------------------------------------------------------- a run

const run = {
  info: null,
  query: "",          // run=REL for a sweep's case
  selected: [],       // column numbers shown, one panel each
  panels: [],         // {column, graph, data, div}
  window: null,       // [t0, t1] shown
  loaded: null,       // the window whose data the panels hold
  bucketRows: 1,
  cursors: {a: null, b: null},
  cursorRows: {a: null, b: null},
  pending: null,      // the promise of the window being fetched
  wanted: null,
};

function label(c) {
  const col = run.info.columns[c];
  const name = col.name && col.name !== col.column ? `${col.name} (${col.column})` : col.column;
  return col.unit ? `${name} [${col.unit}]` : name;
}

function defaultColumns() {
  const names = run.info.columns.map((c) => c.column);
  const pick = ["in0", "in1", "out0", "out1", "iL"].map((n) => names.indexOf(n)).filter((i) => i > 0);
  return pick.length ? pick : names.map((_, i) => i).slice(1, 4);
}

function eventTimes() {
  const s = run.info.summary;
  if (!s || !Array.isArray(s.events)) return [];
  return s.events.map((e) => ({t: typeof e.t_s === "number" ? e.t_s : e.at_s, text: e.set ? JSON.stringify(e.set) : ""}))
    .filter((e) => typeof e.t === "number");
}

function drawMarks(canvas, area, g) {
  const line = (t, color, dash) => {
    const x = g.toDomXCoord(t);
    if (x < area.x || x > area.x + area.w) return;
    canvas.save();
    canvas.strokeStyle = color;
    canvas.setLineDash(dash);
    canvas.beginPath();
    canvas.moveTo(x, area.y);
    canvas.lineTo(x, area.y + area.h);
    canvas.stroke();
    canvas.restore();
  };
  for (const e of eventTimes()) line(e.t, "#c0392b", [4, 3]);
  if (run.cursors.a !== null) line(run.cursors.a, "#1f6feb", []);
  if (run.cursors.b !== null) line(run.cursors.b, "#8e44ad", []);
}

function buildPanels() {
  const holder = $("panels");
  holder.textContent = "";
  for (const p of run.panels) p.graph.destroy();
  run.panels = [];
  for (const c of run.selected) {
    const div = document.createElement("div");
    div.className = "panel";
    div.dataset.column = run.info.columns[c].column;
    holder.appendChild(div);
    const panel = {column: c, div, data: [[run.window[0], [null, null, null]]], graph: null};
    panel.graph = new Dygraph(div, panel.data, {
      labels: ["t", label(c)],
      customBars: true,
      fillAlpha: 0.35,
      height: 150,
      ylabel: label(c),
      xlabel: c === run.selected[run.selected.length - 1] ? "t" : "",
      axes: {x: {axisLabelFormatter: timeTick}},
      dateWindow: run.window.slice(),
      connectSeparatedPoints: false,
      underlayCallback: drawMarks,
      zoomCallback: (x0, x1) => showWindow(x0, x1),
      clickCallback: (e, x) => setCursor(e.shiftKey ? "b" : "a", x),
      drawCallback: (g, initial) => { if (!initial) afterPan(g); },
      legend: "follow",
      interactionModel: Object.assign({}, Dygraph.defaultInteractionModel, {dblclick: () => showWindow(...fullWindow())}),
    });
    div.addEventListener("wheel", (e) => {
      e.preventDefault();
      const [t0, t1] = run.window;
      const at = panel.graph.toDataXCoord(e.offsetX);
      const k = e.deltaY < 0 ? 0.5 : 2;
      showWindow(at - (at - t0) * k, at + (t1 - at) * k);
    }, {passive: false});
    run.panels.push(panel);
  }
}

let panTimer = null;
function afterPan(g) {
  const [x0, x1] = g.xAxisRange();
  if (!run.window || (x0 === run.window[0] && x1 === run.window[1])) return;
  clearTimeout(panTimer);
  panTimer = setTimeout(() => showWindow(x0, x1), 150);
}

function fullWindow() {
  return [run.info.t_first, run.info.t_last];
}

// Shows [t0, t1] on every panel: the data of that window fetched, then drawn. Resolves when
// the panels show it (a later call wins over an earlier one still on its way).
async function showWindow(t0, t1) {
  const [f0, f1] = fullWindow();
  if (!(t1 > t0)) return;
  t0 = Math.max(t0, f0);
  t1 = Math.min(t1, f1);
  if (!(t1 > t0)) { t0 = f0; t1 = f1; }
  run.window = [t0, t1];
  $("t0").value = fmt(t0);
  $("t1").value = fmt(t1);
  const wanted = {};
  run.wanted = wanted;
  const width = Math.max(100, Math.round(($("panels").clientWidth || 1000)));
  const columns = run.selected.join(",");
  const w = columns ? await get(`api/window?${run.query}t0=${t0}&t1=${t1}&width=${width}&columns=${columns}`)
                    : {t: [], series: [], bucket_rows: 1};
  if (run.wanted !== wanted) return;
  run.bucketRows = w.bucket_rows;
  $("resolution").textContent = w.bucket_rows === 1 ? `every step (${w.t.length} rows)`
                                                    : `min..max of ${w.bucket_rows} rows per point`;
  run.panels.forEach((panel, i) => {
    const s = w.series[i];
    panel.data = w.t.map((t, k) => [t, w.bucket_rows === 1 ? [s[k], s[k], s[k]] : [s.min[k], s.mean[k], s.max[k]]]);
    if (!panel.data.length) panel.data = [[t0, [null, null, null]]];
    panel.graph.updateOptions({file: panel.data, dateWindow: [t0, t1]});
  });
  run.loaded = [t0, t1];
}

async function setCursor(which, t) {
  t = Number(t);
  if (!isFinite(t)) return;
  run.cursors[which] = t;
  const at = await get(`api/at?${run.query}t=${t}`);
  run.cursorRows[which] = at;
  $("cursor-" + which).value = fmt(t);
  for (const p of run.panels) p.graph.updateOptions({});
  showCursorValues();
}

function showCursorValues() {
  const {a, b} = run.cursors;
  $("cursor-dt").textContent = a !== null && b !== null ? fmt(b - a) : "";
  $("cursor-f").textContent = a !== null && b !== null && b !== a ? fmt(1 / (b - a)) : "";
  const body = $("cursor-values");
  body.textContent = "";
  const columns = run.info.columns;
  for (let c = 0; c < columns.length; ++c) {
    const tr = document.createElement("tr");
    tr.dataset.column = columns[c].column;
    const va = run.cursorRows.a ? run.cursorRows.a.values[c] : null;
    const vb = run.cursorRows.b ? run.cursorRows.b.values[c] : null;
    const cells = [label(c), fmt(va), fmt(vb), va !== null && vb !== null ? fmt(vb - va) : ""];
    cells.forEach((text, i) => {
      const cell = document.createElement(i === 0 ? "th" : "td");
      cell.textContent = text;
      if (i === 1) cell.dataset.value = va === null ? "" : String(va);
      if (i === 2) cell.dataset.value = vb === null ? "" : String(vb);
      tr.appendChild(cell);
    });
    body.appendChild(tr);
  }
}

function showSignalList() {
  const list = $("signal-list");
  list.textContent = "";
  run.info.columns.forEach((col, c) => {
    if (c === 0) return;
    const item = document.createElement("label");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = run.selected.includes(c);
    box.dataset.column = col.column;
    box.addEventListener("change", () => {
      run.selected = run.info.columns.map((_, i) => i)
        .filter((i) => i > 0 && list.querySelector(`input[data-column="${run.info.columns[i].column}"]`).checked);
      buildPanels();
      showWindow(...run.window);
    });
    item.appendChild(box);
    item.appendChild(document.createTextNode(" " + label(c)));
    list.appendChild(item);
  });
}

function showSummary() {
  const body = $("summary-body");
  body.textContent = "";
  const s = run.info.summary;
  if (!s) { body.textContent = "no summary.json"; return; }
  const table = document.createElement("table");
  const add = (key, value) => {
    const tr = document.createElement("tr");
    const th = document.createElement("th");
    th.textContent = key;
    const td = document.createElement("td");
    td.textContent = typeof value === "object" && value !== null ? JSON.stringify(value) : fmt(value);
    tr.append(th, td);
    table.appendChild(tr);
  };
  const walk = (prefix, o) => {
    for (const [k, v] of Object.entries(o)) {
      if (k === "effective_scenario" || k === "why_null") continue;
      if (v && typeof v === "object" && !Array.isArray(v)) walk(prefix + k + ".", v);
      else add(prefix + k, v);
    }
  };
  walk("", s);
  body.appendChild(table);
  if (run.info.plot) {
    const link = document.createElement("a");
    link.href = "files/" + run.info.plot;
    link.textContent = run.info.plot;
    link.target = "_blank";
    body.append(document.createElement("br"), link);
  }
}

async function openRun(rel) {
  run.query = rel ? `run=${encodeURIComponent(rel)}&` : "";
  run.info = await get(`api/info?${run.query}`);
  $("where").textContent = (rel ? rel + " of " : "") + run.info.folder + (run.info.rows ? `, ${run.info.rows} rows` : "");
  $("sweep").hidden = true;
  $("run").hidden = false;
  if (run.info.trace_error) throw new Error(run.info.trace_error);
  run.selected = defaultColumns();
  run.window = fullWindow();
  run.cursors = {a: null, b: null};
  run.cursorRows = {a: null, b: null};
  showSignalList();
  showSummary();
  buildPanels();
  showCursorValues();
  await showWindow(...run.window);
}

function wireRunControls() {
  const middle = () => (run.window[0] + run.window[1]) / 2;
  const half = () => (run.window[1] - run.window[0]) / 2;
  $("zoom-in").onclick = () => showWindow(middle() - half() / 2, middle() + half() / 2);
  $("zoom-out").onclick = () => showWindow(middle() - half() * 2, middle() + half() * 2);
  $("zoom-all").onclick = () => showWindow(...fullWindow());
  $("go").onclick = () => showWindow(Number($("t0").value), Number($("t1").value));
  for (const w of ["a", "b"]) $("cursor-" + w).onchange = (e) => setCursor(w, e.target.value);
}

// ------------------------------------------------------------------------------ a sweep

const sweep = {info: null, order: {column: "case", descending: false}, shown: []};

function cellText(v) {
  return v === null || v === undefined ? "" : typeof v === "number" ? fmt(v) : String(v);
}

// "status=ok", "plant.r>1", "plant.r<=2", "x!=3": a condition on a column; anything else:
// rows with a cell that contains the text.
function rowFilter(text) {
  text = text.trim();
  if (!text) return () => true;
  const m = /^([^<>=!]+?)\s*(<=|>=|!=|=|<|>)\s*(.*)$/.exec(text);
  if (m && sweep.info.columns.includes(m[1].trim())) {
    const column = m[1].trim(), op = m[2], value = m[3].trim();
    const number = Number(value);
    return (row) => {
      const v = row[column];
      const a = typeof v === "number" && value !== "" && !isNaN(number) ? v : cellText(v);
      const b = typeof a === "number" ? number : value;
      switch (op) {
        case "=": return a === b;
        case "!=": return a !== b;
        case "<": return a < b;
        case ">": return a > b;
        case "<=": return a <= b;
        default: return a >= b;
      }
    };
  }
  const lower = text.toLowerCase();
  return (row) => sweep.info.columns.some((c) => cellText(row[c]).toLowerCase().includes(lower));
}

function showTable() {
  const {columns, rows} = sweep.info;
  const head = $("results").tHead;
  head.textContent = "";
  const tr = document.createElement("tr");
  for (const c of columns) {
    const th = document.createElement("th");
    th.textContent = c + (sweep.order.column === c ? (sweep.order.descending ? " \u25bc" : " \u25b2") : "");
    th.dataset.column = c;
    th.onclick = () => {
      sweep.order = {column: c, descending: sweep.order.column === c && !sweep.order.descending};
      showTable();
    };
    tr.appendChild(th);
  }
  head.appendChild(tr);
  const keep = rowFilter($("filter").value);
  const {column, descending} = sweep.order;
  const compare = (x, y) => {
    const a = x[column], b = y[column];
    if (a === b) return x.case - y.case;
    if (a === null || a === undefined) return 1;
    if (b === null || b === undefined) return -1;
    const d = typeof a === "number" && typeof b === "number" ? a - b : String(a).localeCompare(String(b));
    return descending ? -d : d;
  };
  sweep.shown = rows.filter(keep).sort(compare);
  const body = $("results").tBodies[0];
  body.textContent = "";
  for (const row of sweep.shown) {
    const r = document.createElement("tr");
    r.dataset.case = row.case;
    if (row.status !== "ok") r.className = "not-ok";
    for (const c of columns) {
      const td = document.createElement("td");
      td.textContent = cellText(row[c]);
      r.appendChild(td);
    }
    r.onclick = () => openCase(row.case);
    body.appendChild(r);
  }
  $("sweep-count").textContent = `${sweep.shown.length} of ${rows.length} cases`;
}

async function openCase(number) {
  const c = await get(`api/case?case=${number}`);
  $("case").hidden = false;
  $("case-title").textContent = `Case ${number}`;
  const values = $("case-values");
  values.textContent = "";
  for (const k of sweep.info.keys) {
    const tr = document.createElement("tr");
    const th = document.createElement("th");
    th.textContent = k;
    const td = document.createElement("td");
    td.textContent = cellText(c.row[k]);
    td.dataset.key = k;
    tr.append(th, td);
    values.appendChild(tr);
  }
  $("case-status").textContent = `status: ${c.row.status}` + (c.row.message ? ` \u2014 ${c.row.message}` : "");
  const traces = $("case-traces");
  traces.textContent = "";
  $("case-rerun").hidden = !!c.traces;
  if (c.traces) {
    const link = document.createElement("a");
    link.href = `#run=${encodeURIComponent(c.traces)}`;
    link.textContent = `open its traces (${c.traces})`;
    link.id = "case-open";
    traces.appendChild(link);
  } else {
    $("case-command").textContent = c.command || c.command_error || "";
    $("rerun").disabled = !c.command;
    $("rerun-state").textContent = "";
    $("rerun").onclick = async () => {
      $("rerun").disabled = true;
      $("rerun-state").textContent = "running\u2026";
      try {
        const response = await fetch(`api/rerun?case=${number}`, {method: "POST"});
        const r = await response.json();
        if (!response.ok) throw new Error(r.error);
        if (!r.ok) throw new Error(r.message || `exit status ${r.code}`);
        location.hash = `run=${encodeURIComponent(r.run)}`;
      } catch (e) {
        $("rerun-state").textContent = String(e.message || e);
        $("rerun").disabled = false;
      }
    };
  }
}

function showScatters() {
  const metric = $("metric").value;
  const holder = $("scatters");
  holder.textContent = "";
  for (const key of sweep.info.keys) {
    const points = sweep.info.rows.filter((r) => typeof r[key] === "number" && typeof r[metric] === "number")
      .map((r) => [r[key], r[metric]]).sort((a, b) => a[0] - b[0]);
    const div = document.createElement("div");
    div.className = "scatter";
    div.dataset.key = key;
    holder.appendChild(div);
    if (!points.length) { div.textContent = `${key}: no numbers`; continue; }
    new Dygraph(div, points, {labels: [key, metric], drawPoints: true, strokeWidth: 0, pointSize: 3,
                              xRangePad: 8, yRangePad: 8,
                              xlabel: key, ylabel: metric, height: 220, width: 360, legend: "follow"});
  }
}

async function openSweep() {
  sweep.info = await get("api/sweep");
  $("run").hidden = true;
  $("sweep").hidden = false;
  $("where").textContent = `sweep ${sweep.info.folder}, ${sweep.info.rows.length} cases`;
  const after = sweep.info.columns.indexOf("message");
  const metrics = sweep.info.columns.slice(after + 1)
    .filter((c) => sweep.info.rows.some((r) => typeof r[c] === "number"));
  const select = $("metric");
  select.textContent = "";
  for (const m of metrics) select.appendChild(new Option(m, m));
  const preferred = metrics.find((m) => m.endsWith("error_mean")) || metrics[0];
  if (preferred) select.value = preferred;
  select.onchange = showScatters;
  $("filter").oninput = showTable;
  showTable();
  showScatters();
  if (sweep.info.plot) {
    $("sweep-plot-section").hidden = false;
    $("sweep-plot").src = "files/" + sweep.info.plot;
  }
}

// ------------------------------------------------------------------------------ start

async function start() {
  $("error").hidden = true;
  const m = /^#run=(.*)$/.exec(location.hash);
  try {
    const rel = m ? decodeURIComponent(m[1]) : "";
    const info = rel ? null : await get("api/info");
    if (info && info.kind === "sweep") await openSweep();
    else await openRun(rel);
    document.body.dataset.ready = "yes";
  } catch (e) {
    showError(e);
    document.body.dataset.ready = "error";
  }
}

// What the tests drive: the page's own functions, each resolving when the page shows it.
window.simhostView = {
  showWindow,
  setCursor,
  plotted: () => run.panels.map((p) => ({column: run.info.columns[p.column].column, data: p.data})),
  bucketRows: () => run.bucketRows,
  ranges: () => run.panels.map((p) => p.graph.xAxisRange()),
  // Where time t is on panel i, in the page's coordinates (the middle of the plot's height).
  pixelOf: (i, t) => {
    const g = run.panels[i].graph;
    const box = g.graphDiv.getBoundingClientRect();
    const area = g.getArea();
    return [box.left + g.toDomXCoord(t), box.top + area.y + area.h / 2];
  },
  cursors: () => ({
    a: run.cursors.a, b: run.cursors.b,
    rowA: run.cursorRows.a && run.cursorRows.a.row, rowB: run.cursorRows.b && run.cursorRows.b.row,
    dt: $("cursor-dt").textContent, f: $("cursor-f").textContent,
    table: [...$("cursor-values").rows].map((tr) => ({column: tr.dataset.column,
      a: tr.cells[1].dataset.value, b: tr.cells[2].dataset.value})),
  }),
};

wireRunControls();
window.addEventListener("hashchange", () => { document.body.dataset.ready = ""; start(); });
start();
