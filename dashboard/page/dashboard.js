// The line's figures, drawn from /api/figures as they come: this page computes no figure of
// its own, it only lays out what the ledger's figures say. Every name and figure is set as
// text (never as markup), so a station or code name cannot inject anything.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
// Colours told apart also by most colour-blind readers (Okabe and Ito).
const PALETTE = ["#0072b2", "#e69f00", "#009e73", "#cc79a7", "#56b4e9", "#d55e00", "#8c6d1f", "#000000"];
const DASH = "\u2013";

const refreshSeconds = Math.max(1, Number(document.body.dataset.refresh) || 5);
let lastFigures = null;
let lastUpdate = null;

function percent(rate) {
  return rate === null || rate === undefined ? DASH : (rate * 100).toFixed(1) + "%";
}

function number(value, digits) {
  return value === null || value === undefined ? DASH : Number(value).toFixed(digits || 0);
}

// "1 device", "2 devices": a count with its noun.
function counted(count, noun) {
  return `${count} ${noun}${count === 1 ? "" : "s"}`;
}

function clock(date) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

function day(date) {
  return date.toLocaleDateString([], { year: "numeric", month: "short", day: "numeric" });
}

function hourOf(date) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

function element(name, className, text) {
  const node = document.createElement(name);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function svg(name, attributes, text) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

function canvas(width, height, label) {
  return svg("svg", { viewBox: `0 0 ${width} ${height}`, role: "img", "aria-label": label });
}

function replace(id, ...nodes) {
  const holder = document.getElementById(id);
  holder.replaceChildren(...nodes);
}

function empty(text) {
  return element("p", "empty", text);
}

// The line per job: the figures a manager reads from across the floor.
function drawTotals(figures) {
  const tiles = figures.jobs.map((job) => {
    const tile = element("div", "tile");
    tile.append(element("h2", "", job.job));
    const row = element("div", "figures");
    for (const [label, value] of [
      ["first-pass yield", percent(job.first_pass_yield)],
      ["pass rate", percent(job.pass_rate)],
      ["devices passed", number(job.passed_devices)],
      ["per hour", number(job.per_hour, 1)],
    ]) {
      const figure = element("div", "figure");
      figure.append(element("span", "value", value), element("span", "label", label));
      row.append(figure);
    }
    tile.append(row);
    return tile;
  });
  replace("totals", ...(tiles.length ? tiles : [element("div", "tile", "No attempts in this window.")]));
}

// Devices per hour, one stacked bar an hour, one colour per station (and job, where the
// window holds more than one).
function drawHourly(figures) {
  const jobs = new Set(figures.hourly.map((row) => row.job));
  const seriesName = (row) => (jobs.size > 1 ? `${row.station} \u00b7 ${row.job}` : row.station);
  const series = [...new Set(figures.hourly.map(seriesName))].sort();
  if (!series.length) {
    replace("hourly", empty("No device passed in this window."));
    return;
  }
  const since = new Date(figures.since).getTime();
  const until = Math.min(new Date(figures.until).getTime(), Date.now());
  const hours = [];
  const firstHour = new Date(since);
  firstHour.setMinutes(0, 0, 0);
  for (let t = firstHour.getTime(); t < Math.max(until, since + 1); t += 3600000) hours.push(t);
  const byHour = new Map(hours.map((t) => [t, []]));
  for (const row of figures.hourly) {
    const t = new Date(row.hour).getTime();
    if (!byHour.has(t)) byHour.set(t, []), hours.push(t);
    byHour.get(t).push(row);
  }
  hours.sort((a, b) => a - b);
  const totals = hours.map((t) => byHour.get(t).reduce((sum, row) => sum + row.devices, 0));
  const top = Math.max(1, ...totals);
  const width = 1000, height = 300, left = 48, bottom = 40, topGap = 24;
  const plot = height - bottom - topGap;
  const step = (width - left - 8) / hours.length;
  const barWidth = Math.max(2, step * 0.75);
  const chart = canvas(width, height, "Devices passed per hour");
  chart.append(svg("line", { class: "axis", x1: left, y1: height - bottom, x2: width, y2: height - bottom }));
  chart.append(svg("text", { x: left - 6, y: topGap + 5, "text-anchor": "end", class: "small" }, String(top)));
  chart.append(svg("text", { x: left - 6, y: height - bottom, "text-anchor": "end", class: "small" }, "0"));
  const labelEvery = Math.ceil(hours.length / 16);
  hours.forEach((t, i) => {
    const x = left + i * step + (step - barWidth) / 2;
    let y = height - bottom;
    for (const row of byHour.get(t).sort((a, b) => seriesName(a).localeCompare(seriesName(b)))) {
      const h = (row.devices / top) * plot;
      y -= h;
      const bar = svg("rect", {
        x: x.toFixed(1), y: y.toFixed(1), width: barWidth.toFixed(1), height: Math.max(h, 0.5).toFixed(1),
        fill: PALETTE[series.indexOf(seriesName(row)) % PALETTE.length],
      });
      bar.append(svg("title", {}, `${seriesName(row)}, ${hourOf(new Date(t))}: ${counted(row.devices, "device")}`));
      chart.append(bar);
    }
    if (totals[i] > 0 && hours.length <= 24)
      chart.append(svg("text", { x: (x + barWidth / 2).toFixed(1), y: (y - 5).toFixed(1), "text-anchor": "middle", class: "figure" }, String(totals[i])));
    if (i % labelEvery === 0)
      chart.append(svg("text", { x: (x + barWidth / 2).toFixed(1), y: height - bottom + 20, "text-anchor": "middle", class: "small" }, hourOf(new Date(t))));
  });
  const legend = element("div", "legend");
  for (const name of series) {
    const entry = element("span");
    const swatch = svg("svg", { class: "swatch", width: 14, height: 14 });
    swatch.append(svg("rect", { width: 14, height: 14, fill: PALETTE[series.indexOf(name) % PALETTE.length] }));
    const devices = figures.hourly.filter((row) => seriesName(row) === name).reduce((sum, row) => sum + row.devices, 0);
    entry.append(swatch, document.createTextNode(`${name}: ${devices}`));
    legend.append(entry);
  }
  replace("hourly", chart, legend);
}

// First-pass yield and pass rate as two bars a row, grouped by job; rows: stations or slots.
function drawRates(id, rows, label, what) {
  if (!rows.length) {
    replace(id, empty(`No ${what} in this window.`));
    return;
  }
  const jobs = [...new Set(rows.map((row) => row.job))];
  const rowHeight = 52, headHeight = 28, width = 620, nameWidth = 170, barLeft = nameWidth + 8;
  const barSpan = width - barLeft - 70;
  const height = jobs.length * headHeight + rows.length * rowHeight + 28;
  const chart = canvas(width, height, label);
  let y = 0;
  for (const job of jobs) {
    y += headHeight;
    chart.append(svg("text", { x: 0, y: y - 8, class: "figure" }, job));
    for (const row of rows.filter((r) => r.job === job)) {
      const name = row.slot ? `${row.station} / ${row.slot}` : row.station;
      const group = svg("g", { class: "rate-row", "data-station": row.station, "data-slot": row.slot || "" });
      group.append(svg("text", { x: 0, y: y + 20, class: "name" }, name));
      group.append(svg("text", { x: 0, y: y + 40, class: "small" }, `${counted(row.attempts, "attempt")}, ${counted(row.devices, "device")}`));
      [["first-pass yield", row.first_pass_yield, "#0060a0"], ["pass rate", row.pass_rate, "#7fb8e0"]].forEach(
        ([kind, rate, colour], k) => {
          const top = y + 6 + k * 22;
          group.append(svg("rect", { x: barLeft, y: top, width: barSpan, height: 18, fill: "#eceef1" }));
          if (rate !== null && rate !== undefined)
            group.append(svg("rect", { x: barLeft, y: top, width: (rate * barSpan).toFixed(1), height: 18, fill: colour }));
          const text = svg("text", { x: barLeft + barSpan + 6, y: top + 15, class: `figure ${kind === "pass rate" ? "pass-rate" : "first-pass-yield"}` }, percent(rate));
          text.append(svg("title", {}, kind));
          group.append(text);
        });
      chart.append(group);
      y += rowHeight;
    }
  }
  const legend = svg("g", {});
  legend.append(svg("rect", { x: barLeft, y: height - 16, width: 14, height: 14, fill: "#0060a0" }));
  legend.append(svg("text", { x: barLeft + 20, y: height - 4, class: "small" }, "first-pass yield"));
  legend.append(svg("rect", { x: barLeft + 160, y: height - 16, width: 14, height: 14, fill: "#7fb8e0" }));
  legend.append(svg("text", { x: barLeft + 180, y: height - 4, class: "small" }, "pass rate"));
  chart.append(legend);
  replace(id, chart);
}

// The failure Pareto: codes most frequent first, and the cumulative share the JSON gives.
function drawFailures(figures) {
  const failures = figures.failures;
  if (!failures.length) {
    replace("failures", empty("No failed attempt in this window."));
    return;
  }
  const width = 1000, height = 260, left = 48, right = 56, bottom = 48, topGap = 28;
  const plot = height - bottom - topGap;
  const step = (width - left - right) / failures.length;
  const barWidth = Math.min(90, step * 0.7);
  const top = Math.max(...failures.map((f) => f.count));
  const chart = canvas(width, height, "Failures by code, most frequent first");
  chart.append(svg("line", { class: "axis", x1: left, y1: height - bottom, x2: width - right, y2: height - bottom }));
  chart.append(svg("text", { x: width - right + 6, y: topGap + 5, class: "small" }, "100%"));
  const points = [];
  failures.forEach((failure, i) => {
    const centre = left + i * step + step / 2;
    const h = (failure.count / top) * plot;
    const group = svg("g", { class: "failure", "data-code": failure.code });
    group.append(svg("rect", { x: (centre - barWidth / 2).toFixed(1), y: (height - bottom - h).toFixed(1), width: barWidth.toFixed(1), height: Math.max(h, 0.5).toFixed(1), fill: "#d55e00" }));
    group.append(svg("text", { x: centre.toFixed(1), y: (height - bottom - h - 6).toFixed(1), "text-anchor": "middle", class: "figure count" }, String(failure.count)));
    group.append(svg("text", { x: centre.toFixed(1), y: height - bottom + 20, "text-anchor": "middle", class: "code" }, failure.code));
    const cumulative = svg("text", { x: centre.toFixed(1), y: height - bottom + 40, "text-anchor": "middle", class: "small cumulative-share" }, percent(failure.cumulative_share));
    cumulative.append(svg("title", {}, "cumulative share of the failures"));
    group.append(cumulative);
    chart.append(group);
    const share = failure.cumulative_share === null || failure.cumulative_share === undefined ? 0 : failure.cumulative_share;
    points.push([centre, height - bottom - share * plot]);
  });
  chart.append(svg("polyline", { class: "cumulative", points: points.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(" ") }));
  for (const [x, y] of points) chart.append(svg("circle", { class: "cumulative-point", cx: x.toFixed(1), cy: y.toFixed(1), r: 4 }));
  const legend = element("div", "legend", "Bars: failed attempts per code. Line and lower figures: cumulative share of all failures.");
  replace("failures", chart, legend);
}

function drawRecent(figures) {
  if (!figures.recent.length) {
    replace("recent", empty("No results in the ledger yet."));
    return;
  }
  const table = element("table");
  const head = element("tr");
  for (const title of ["Time", "Station", "Slot", "Port", "Job", "Code", "CPU ID", "ms"]) head.append(element("th", "", title));
  table.append(head);
  for (const result of figures.recent) {
    const row = element("tr");
    const at = new Date(result.time);
    row.append(
      element("td", "", `${clock(at)}`),
      element("td", "", result.station),
      element("td", "", result.slot === null ? DASH : result.slot),
      element("td", "", result.port),
      element("td", "", result.job),
      element("td", result.code === "ok" ? "code-ok" : "code-failed", result.code),
      element("td", "", result.cpu_id === null ? DASH : result.cpu_id),
      element("td", "number", number(result.duration_ms)),
    );
    table.append(row);
  }
  replace("recent", table);
}

function draw(figures) {
  const since = new Date(figures.since);
  const until = new Date(figures.until);
  document.getElementById("window").textContent =
    `${day(since)} ${hourOf(since)} ${DASH} ${day(until) === day(since) ? "" : day(until) + " "}${hourOf(until)}`;
  drawTotals(figures);
  drawHourly(figures);
  drawRates("stations", figures.stations, "First-pass yield and pass rate per station", "station");
  drawRates("slots", figures.slots, "First-pass yield and pass rate per slot", "slot");
  drawFailures(figures);
  drawRecent(figures);
}

function showStatus(error) {
  const status = document.getElementById("status");
  document.body.classList.toggle("stale", Boolean(error) && lastFigures !== null);
  status.classList.toggle("error", Boolean(error));
  if (!error) {
    status.textContent = `Updated ${clock(lastUpdate)}`;
    return;
  }
  status.textContent = lastFigures === null
    ? `No figures: ${error}`
    : `No figures: ${error}. Shown: the figures of ${clock(lastUpdate)} (stale).`;
}

// The page's own query (since, until) goes to the API as it is, so a window can be bookmarked.
// The address is built on the page's origin: a page opened as https://user:password@host/
// could not fetch a URL relative to its own, which carries the login (the browser sends the
// login it was given to the same origin by itself).
function figuresUrl() {
  const query = new URLSearchParams(window.location.search);
  const api = new URLSearchParams();
  for (const name of ["since", "until"]) if (query.has(name)) api.set(name, query.get(name));
  const text = api.toString();
  return new URL("/api/figures" + (text ? "?" + text : ""), window.location.origin).href;
}

async function refresh() {
  try {
    const response = await fetch(figuresUrl(), { cache: "no-store" });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(body.message || `the server answered ${response.status}`);
    lastFigures = body;
    lastUpdate = new Date();
    draw(body);
    showStatus(null);
  } catch (error) {
    showStatus(error.message || String(error));
  } finally {
    window.setTimeout(refresh, refreshSeconds * 1000);
  }
}

refresh();
