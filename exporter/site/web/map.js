// The map page's script. It fetches map.json from the exporter every few seconds and
// needs nothing from elsewhere. Names and labels reach the page only as text
// (textContent, fillText), never as markup.
"use strict";
const REFRESH_MS = 5000;
const HOLE = "#f4f4f4";
const WORST_SHOWN = 10;

// The cell states of map.json's "state" (one character each). Each state has a fill and,
// for the states of trouble, a mark in a contrasting lightness (dot, diagonal, cross), so
// that they are told apart by lightness and shape as well as by hue: blues for the round
// trips, orange to black for loss, pink for late replies, indigo for failing cycles, greys
// for no data. Every two fills, and the holes' grey, differ by at least 15 in CIELAB
// (ΔE*ab) also as seen with protanopia and deuteranopia (map_test.py checks this).
const KINDS = [
  {c: "f", name: "fast", fill: "#0072b2", label: "RTT < 1 ms"},
  {c: "o", name: "ok", fill: "#56b4e9", label: "1\u201310 ms"},
  {c: "s", name: "slow", fill: "#b3dcf5", label: "10\u2013100 ms"},
  {c: "S", name: "slower", fill: "#f0e442", label: "\u2265 100 ms"},
  {c: "t", name: "late", fill: "#cc79a7", mark: "#ffffff", shape: "dot", label: "late: the reply was another cycle's"},
  {c: "l", name: "someLoss", fill: "#e69f00", mark: "#000000", shape: "dot", label: "replied, with loss in recent cycles"},
  {c: "L", name: "lostLast", fill: "#d55e00", mark: "#ffffff", shape: "slash", label: "no reply in the last cycle"},
  {c: "d", name: "down", fill: "#1a1a1a", label: "no reply in any recent cycle"},
  {c: "x", name: "failed", fill: "#332288", mark: "#ffffff", shape: "cross", label: "cycles fail"},
  {c: "n", name: "nodata", fill: "#c8c8c8", label: "no cycle yet"},
  {c: "u", name: "unresolved", fill: "#5f5f5f", mark: "#ffffff", shape: "backslash", label: "name not resolved"},
];
const KIND = {};
const KIND_OF_CODE = new Int8Array(128).fill(-1);  // state character code -> KINDS index
KINDS.forEach((k, i) => { k.index = i; KIND[k.c] = k; KIND_OF_CODE[k.c.charCodeAt(0)] = i; });

// The KINDS index of each cell of a state string (-1: unknown), read once per update.
function kindIndexes(state) {
  const out = new Int8Array(state.length);
  for (let i = 0; i < state.length; i++) out[i] = KIND_OF_CODE[state.charCodeAt(i) & 127];
  return out;
}

function rgba(hex) {
  const n = parseInt(hex.substr(1), 16);
  // ImageData as 32-bit words is little-endian on every platform a browser runs on.
  return (0xff << 24 | (n & 0xff) << 16 | (n & 0xff00) | (n >> 16 & 0xff)) >>> 0;
}

// Whether pixel (x, y) of a cell of w x h pixels carries the mark of |shape|. Cells
// narrower than 4 pixels have none.
function marked(shape, x, y, w, h) {
  if (!shape || w < 4) return false;
  const size = Math.min(w, h);
  const t = Math.max(1, Math.floor(size / 6));
  // The diagonals of the cell's square middle part.
  const dy = y - Math.floor((h - size) / 2), dx = x - Math.floor((w - size) / 2);
  const inSquare = dx >= 0 && dx < size && dy >= 0 && dy < size;
  const lo = Math.floor(size / 4), hi = size - lo;
  switch (shape) {
    case "dot": return inSquare && dx >= lo && dx < hi && dy >= lo && dy < hi;
    case "slash": return inSquare && Math.abs(dx + dy - (size - 1)) < t;
    case "backslash": return inSquare && Math.abs(dx - dy) < t;
    case "cross": return inSquare && (Math.abs(dx - dy) < t || size >= 6 && Math.abs(dx + dy - (size - 1)) < t);
  }
  return false;
}

// A cell's pixels for a state at one size, as 32-bit RGBA words.
function tile(k, w, h) {
  const t = new Uint32Array(w * h);
  const fill = rgba(k.fill), mark = k.mark ? rgba(k.mark) : fill;
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) t[y * w + x] = marked(k.shape, x, y, w, h) ? mark : fill;
  return t;
}


// A swatch of kind |k|, |size| pixels square, for the legend and the lists.
function swatch(k, size) {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = size;
  canvas.className = "sw";
  const ctx = canvas.getContext("2d");
  const img = ctx.createImageData(size, size);
  new Uint32Array(img.data.buffer).set(tile(k, size, size));
  ctx.putImageData(img, 0, 0);
  return canvas;
}

let version = "";
let groups = [];
let views = [];  // per group: {err, blocks: [{canvas, cell, w, h, left, top, byPos}]}
let selected = null;  // {gi, i}
const tip = document.getElementById("tip");
const legendCounts = [];

(function legend() {
  const legend = document.getElementById("legend");
  for (const k of KINDS) {
    const item = document.createElement("span");
    item.className = "item";
    item.appendChild(swatch(k, 14));
    item.appendChild(document.createTextNode(k.label + " "));
    const count = document.createElement("b");
    count.className = "count";
    count.dataset.state = k.name;
    item.appendChild(count);
    legendCounts.push(count);
    legend.appendChild(item);
  }
})();

// Addresses as numbers (BigInt) and back, for the labels of a prefix's rows and the
// addresses of its cells; null for a text that is no address.
function parseIP(text) {
  if (text.indexOf(":") < 0) {
    const p = text.split(".");
    if (p.length !== 4 || !p.every((x) => /^[0-9]{1,3}$/.test(x) && +x < 256)) return null;
    return {v6: false, n: p.reduce((a, x) => a * 256n + BigInt(x), 0n)};
  }
  const halves = text.split("::");
  if (halves.length > 2) return null;
  const part = (t) => (t === "" ? [] : t.split(":"));
  const h = part(halves[0]), t = halves.length === 2 ? part(halves[1]) : [];
  if (halves.length === 2 ? h.length + t.length > 7 : h.length !== 8) return null;
  const all = h.concat(Array(8 - h.length - t.length).fill("0"), t);
  if (!all.every((x) => /^[0-9a-fA-F]{1,4}$/.test(x))) return null;
  return {v6: true, n: all.reduce((a, x) => a * 65536n + BigInt(parseInt(x, 16)), 0n)};
}

function formatIP(ip) {
  if (!ip.v6) {
    const n = Number(ip.n);
    return [n >>> 24, n >>> 16 & 255, n >>> 8 & 255, n & 255].join(".");
  }
  const g = [];
  for (let i = 7; i >= 0; i--) g.push(Number(ip.n >> BigInt(16 * i) & 0xffffn));
  let best = -1, bestLen = 1;
  for (let i = 0; i < 8;) {
    let j = i;
    while (j < 8 && g[j] === 0) j++;
    if (j - i > bestLen) { best = i; bestLen = j - i; }
    i = j === i ? i + 1 : j;
  }
  const hex = g.map((x) => x.toString(16));
  if (best < 0) return hex.join(":");
  return hex.slice(0, best).join(":") + "::" + hex.slice(best + bestLen).join(":");
}

// The cells' blocks and places from the layout's runs, and the blocks' first addresses.
function decodeLayout(g) {
  const n = g.ip.length;
  g.block = new Int32Array(n);
  g.pos = new Int32Array(n);
  for (let r = 0, i = 0; r + 2 < g.runs.length; r += 3) {
    for (let k = 0; k < g.runs[r + 2] && i < n; k++, i++) {
      g.block[i] = g.runs[r];
      g.pos[i] = g.runs[r + 1] + k;
    }
  }
  g.firstIP = g.first.map((t) => (t === null ? null : parseIP(t)));
}

// A cell's address: sent as text, or (null) its block's first address plus its place.
function ipOf(g, i) {
  const t = g.ip[i];
  if (t !== null) return t;
  const f = g.firstIP[g.block[i]];
  return f ? formatIP({v6: f.v6, n: f.n + BigInt(g.pos[i])}) : "";
}

function pow2AtLeast(x) { let p = 1; while (p < x) p *= 2; return p; }

function clip(text, n) { return text.length > n ? text.substr(0, n - 1) + "\u2026" : text; }

// Row and column labels of a block: the address of each row's first cell for a prefix,
// the first host of the row for the group's other hosts; column offsets.
function blockLabels(g, bv, b) {
  const base = g.firstIP[b];
  const title = g.hosts.indexOf(bv.titleText);
  let prefix = base !== null && title >= 0;
  for (let p = 0; p < bv.byPos.length && prefix; p++) {
    const i = bv.byPos[p];
    if (i >= 0 && g.host[i] !== title) prefix = false;
  }
  const rows = [];
  for (let r = 0; r < bv.h; r++) {
    if (prefix) {
      rows.push(formatIP({v6: base.v6, n: base.n + BigInt(r * bv.w)}));
    } else {
      let text = "";
      for (let x = 0; x < bv.w && text === ""; x++) {
        const i = bv.byPos[r * bv.w + x];
        if (i >= 0) text = clip(g.hosts[g.host[i]], 18);
      }
      rows.push(text);
    }
  }
  const v6 = prefix && base.v6;
  return {rows: rows, col: (x) => (v6 ? "+" + x.toString(16) : "+" + x)};
}

const FONT = "10px sans-serif";
const COL_LABELS_H = 13;

function layout() {
  const map = document.getElementById("map");
  map.textContent = "";
  views = [];
  const measure = document.createElement("canvas").getContext("2d");
  measure.font = FONT;
  const room = Math.max(200, map.clientWidth || window.innerWidth - 360);
  groups.forEach((g, gi) => {
    decodeLayout(g);
    const h2 = document.createElement("h2");
    h2.textContent = g.name;
    const err = document.createElement("span");
    err.className = "err";
    h2.appendChild(err);
    map.appendChild(h2);
    const view = {err: err, blocks: []};
    g.blocks.forEach((b) => {
      const bv = {w: Math.max(1, b.w), h: Math.max(1, b.h), byPos: null};
      bv.byPos = new Int32Array(bv.w * bv.h).fill(-1);
      view.blocks.push(bv);
      const title = document.createElement("div");
      title.className = "title";
      title.textContent = b.title + " \u00b7 " + b.w * b.h + " cells";
      map.appendChild(title);
      bv.titleText = b.title;
      bv.canvas = document.createElement("canvas");
      map.appendChild(bv.canvas);
      bv.canvas.addEventListener("mousemove", (e) => hover(gi, bv, e));
      bv.canvas.addEventListener("mouseleave", () => { tip.style.display = "none"; hovered = null; });
      bv.canvas.addEventListener("click", (e) => {
        const i = cellAt(bv, e);
        if (i !== undefined) select(gi, i, false);
      });
    });
    for (let i = 0; i < g.ip.length; i++) {
      const bv = view.blocks[g.block[i]];
      if (bv && g.pos[i] < bv.byPos.length) bv.byPos[g.pos[i]] = i;
    }
    view.blocks.forEach((bv, b) => {
      const labels = blockLabels(g, bv, b);
      let labelW = 0;
      for (const t of labels.rows) labelW = Math.max(labelW, measure.measureText(t).width);
      bv.left = Math.ceil(labelW) + 6;
      bv.cell = Math.max(2, Math.min(24, Math.floor((room - bv.left) / bv.w)));
      // Blocks of few rows get taller cells, so that a /24's row is seen at a glance and
      // its label fits.
      bv.cellH = Math.max(bv.cell, Math.min(16, Math.floor(64 / bv.h)));
      bv.top = bv.h > 1 || bv.w * bv.cell >= 60 ? COL_LABELS_H : 0;
      bv.canvas.width = bv.left + bv.w * bv.cell;
      bv.canvas.height = bv.top + bv.h * bv.cellH + 6;
      const ctx = bv.canvas.getContext("2d");
      ctx.font = FONT;
      ctx.fillStyle = "#444";
      ctx.textBaseline = "middle";
      ctx.textAlign = "right";
      const rowEvery = pow2AtLeast(Math.ceil(12 / bv.cellH));
      for (let r = 0; r < bv.h; r += rowEvery)
        ctx.fillText(labels.rows[r], bv.left - 4, bv.top + r * bv.cellH + bv.cellH / 2);
      if (bv.top) {
        ctx.textAlign = "left";
        const colEvery = pow2AtLeast(Math.ceil(32 / bv.cell));
        for (let x = 0; x < bv.w; x += colEvery) {
          ctx.fillText(labels.col(x), bv.left + x * bv.cell, COL_LABELS_H / 2);
          ctx.fillRect(bv.left + x * bv.cell, COL_LABELS_H - 3, 1, 3);
        }
      }
      // Per state its fill, and the pixels of its mark within a cell as offsets into the
      // cells' area (row length W).
      const W = bv.w * bv.cell;
      bv.fills = KINDS.map((k) => rgba(k.fill));
      bv.marks = KINDS.map((k) => {
        const at = [], pixels = tile(k, bv.cell, bv.cellH), fill = rgba(k.fill);
        for (let y = 0; y < bv.cellH; y++)
          for (let x = 0; x < bv.cell; x++) if (pixels[y * bv.cell + x] !== fill) at.push(y * W + x);
        return {at: at, colour: k.mark ? rgba(k.mark) : 0};
      });
      bv.small = document.createElement("canvas");
      bv.small.width = bv.w;
      bv.small.height = bv.h;
      bv.markLayer = document.createElement("canvas");
      bv.markLayer.width = W;
      bv.markLayer.height = bv.h * bv.cellH;
    });
    views.push(view);
  });
}

function paint() {
  const counts = new Array(KINDS.length).fill(0);
  const hole = rgba(HOLE);
  groups.forEach((g, gi) => {
    const view = views[gi];
    view.err.textContent = g.error ? g.error : "";
    const kinds = kindIndexes(g.state);
    for (let i = 0; i < kinds.length; i++) if (kinds[i] >= 0) counts[kinds[i]]++;
    for (const bv of view.blocks) {
      // The cells' fills one pixel each, scaled up by the canvas; then the marks of the
      // states that have one, over them.
      const ctx = bv.canvas.getContext("2d");
      const W = bv.w * bv.cell;
      const cw = bv.cell, ch = bv.cellH;
      const sctx = bv.small.getContext("2d");
      const img = sctx.createImageData(bv.w, bv.h);
      const px = new Uint32Array(img.data.buffer);
      px.fill(hole);
      let marks = 0;
      for (let pos = 0; pos < bv.byPos.length; pos++) {
        const i = bv.byPos[pos];
        if (i < 0 || kinds[i] < 0) continue;
        px[pos] = bv.fills[kinds[i]];
        marks += bv.marks[kinds[i]].at.length;
      }
      sctx.putImageData(img, 0, 0);
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(bv.small, 0, 0, bv.w, bv.h, bv.left, bv.top, W, bv.h * ch);
      if (marks) {
        const mctx = bv.markLayer.getContext("2d");
        const layer = mctx.createImageData(W, bv.h * ch);
        const mpx = new Uint32Array(layer.data.buffer);
        for (let pos = 0; pos < bv.byPos.length; pos++) {
          const i = bv.byPos[pos];
          if (i < 0 || kinds[i] < 0) continue;
          const m = bv.marks[kinds[i]];
          const at = Math.floor(pos / bv.w) * ch * W + (pos % bv.w) * cw;
          for (let k = 0; k < m.at.length; k++) mpx[at + m.at[k]] = m.colour;
        }
        mctx.putImageData(layer, 0, 0);
        ctx.drawImage(bv.markLayer, bv.left, bv.top);
      }
      if (selected && selected.gi === gi && g.block[selected.i] === view.blocks.indexOf(bv)) {
        const pos = g.pos[selected.i];
        const x = bv.left + (pos % bv.w) * cw, y = bv.top + Math.floor(pos / bv.w) * ch;
        // Inside the cells' area, which the next paint covers again.
        ctx.save();
        ctx.beginPath();
        ctx.rect(bv.left, bv.top, W, bv.h * ch);
        ctx.clip();
        ctx.lineWidth = 2;
        ctx.strokeStyle = "#000";
        ctx.strokeRect(x - 2, y - 2, cw + 4, ch + 4);
        ctx.strokeStyle = "#fff";
        ctx.lineWidth = 1;
        ctx.strokeRect(x - 3.5, y - 3.5, cw + 7, ch + 7);
        ctx.restore();
      }
    }
  });
  KINDS.forEach((k, i) => { legendCounts[i].textContent = counts[i].toLocaleString("en"); });
  showWorst();
}

function cellAt(bv, e) {
  const r = bv.canvas.getBoundingClientRect();
  const x = Math.floor((e.clientX - r.left - bv.left) / bv.cell);
  const y = Math.floor((e.clientY - r.top - bv.top) / bv.cellH);
  if (x < 0 || y < 0 || x >= bv.w || y >= bv.h) return undefined;
  const i = bv.byPos[y * bv.w + x];
  return i < 0 ? undefined : i;
}

function rttText(us) {
  return us < 1000 ? us + " \u00b5s" : (us / 1000).toFixed(us < 10000 ? 2 : 1) + " ms";
}

function summary(g, i) {
  const lines = [g.hosts[g.host[i]]];
  const ip = ipOf(g, i);
  if (ip !== "" && ip !== lines[0]) lines.push("address " + ip);
  lines.push("group " + g.name);
  const k = KIND[g.state[i]];
  if (k) lines.push(k.label);
  const err = g.errors[String(i)];
  if (err) lines.push("last error: " + err);
  if (g.error) lines.push("last cycle: " + g.error);
  return lines.join("\n");
}

function historyLines(d) {
  const h = d.history;
  if (!h.length) return [];
  let lost = 0, late = 0;
  const rtts = [];
  for (const v of h) {
    if (v === -1) lost++;
    else if (v === -2) late++;
    else rtts.push(v);
  }
  rtts.sort((a, b) => a - b);
  const lines = ["last " + h.length + " cycles: " + lost + " lost" + (late ? ", " + late + " late" : "")];
  if (rtts.length) {
    lines.push("RTT min " + rttText(rtts[0]) + ", median " + rttText(rtts[rtts.length >> 1]) +
               ", max " + rttText(rtts[rtts.length - 1]));
  }
  lines.push("total: " + d.rep + " replies to " + d.req + " requests");
  return lines;
}

// The history of a cell as bars, oldest left: a round trip's bar on a log scale, a
// lost cycle as a full bar in the "down" colour, a late reply as a bar in the "late" one
// with its dot.
function drawHistory(canvas, d) {
  const ctx = canvas.getContext("2d");
  const W = canvas.width, H = canvas.height, bar = Math.floor(W / 60);
  ctx.clearRect(0, 0, W, H);
  ctx.fillStyle = "#f4f4f4";
  ctx.fillRect(0, 0, W, H);
  const rtts = d.history.filter((v) => v > 0);
  let lo = Math.log10(Math.max(1, Math.min(...rtts, 1e9)));
  let hi = Math.log10(Math.max(...rtts, 1));
  if (hi - lo < 1) { lo = Math.max(0, (lo + hi) / 2 - 0.5); hi = lo + 1; }
  const base = W - bar * d.history.length;
  d.history.forEach((v, x) => {
    const left = base + x * bar;
    if (v === -1) {
      ctx.fillStyle = KIND.d.fill;
      ctx.fillRect(left, 0, bar - 1, H);
    } else if (v === -2) {
      ctx.fillStyle = KIND.t.fill;
      ctx.fillRect(left, 0, bar - 1, H);
      ctx.fillStyle = "#fff";
      ctx.fillRect(left + 1, H / 2 - 1, Math.max(1, bar - 3), 3);
    } else {
      const f = Math.min(1, Math.max(0.05, (Math.log10(Math.max(1, v)) - lo) / (hi - lo) * 0.9 + 0.1));
      ctx.fillStyle = KIND.f.fill;
      ctx.fillRect(left, H - f * H, bar - 1, f * H);
    }
  });
  ctx.fillStyle = "#222";
  ctx.font = FONT;
  ctx.textBaseline = "top";
  if (rtts.length) {
    ctx.fillText(rttText(Math.round(Math.pow(10, hi))), 2, 2);
    ctx.textBaseline = "bottom";
    ctx.fillText(rttText(Math.round(Math.pow(10, lo))), 2, H - 2);
  }
}

async function fetchCell(gi, i) {
  const g = groups[gi];
  const resp = await fetch("map.json?group=" + encodeURIComponent(g.name) + "&cell=" + i, {cache: "no-store"});
  if (!resp.ok) return null;
  const d = await resp.json();
  // A reload may have renumbered the cells meanwhile.
  if (groups[gi] !== g || d.ip !== ipOf(g, i) || d.host !== g.hosts[g.host[i]]) return null;
  return d;
}

let hovered = null;
let hoverTimer = 0;
const tipText = document.getElementById("tiptext");
const tipChart = document.getElementById("tipchart");

function hover(gi, bv, e) {
  const i = cellAt(bv, e);
  if (i === undefined) { tip.style.display = "none"; hovered = null; return; }
  tip.style.left = Math.min(e.clientX + 14, window.innerWidth - 320) + "px";
  tip.style.top = Math.min(e.clientY + 14, window.innerHeight - 200) + "px";
  if (hovered && hovered.gi === gi && hovered.i === i) return;
  hovered = {gi: gi, i: i};
  tipText.textContent = summary(groups[gi], i);
  tipChart.style.display = "none";
  tip.style.display = "block";
  clearTimeout(hoverTimer);
  hoverTimer = setTimeout(async () => {
    const d = await fetchCell(gi, i).catch(() => null);
    if (!d || !hovered || hovered.gi !== gi || hovered.i !== i) return;
    tipText.textContent = summary(groups[gi], i) + "\n" + historyLines(d).join("\n");
    if (d.history.length) {
      drawHistory(tipChart, d);
      tipChart.style.display = "block";
    }
  }, 120);
}

async function select(gi, i, scroll) {
  selected = {gi: gi, i: i};
  paint();
  const g = groups[gi];
  const bv = views[gi].blocks[g.block[i]];
  if (scroll && bv) {
    const pos = g.pos[i];
    const r = bv.canvas.getBoundingClientRect();
    window.scrollTo({top: window.scrollY + r.top + bv.top + Math.floor(pos / bv.w) * bv.cellH - window.innerHeight / 3});
  }
  await showDetail();
}

// The selected cell's figures and history; a refresh of the same cell keeps what it
// shows until the new figures come.
let detailShown = null;
async function showDetail() {
  const box = document.getElementById("detail");
  if (!selected) { box.hidden = true; detailShown = null; return; }
  const {gi, i} = selected;
  const text = document.getElementById("detailtext");
  const chart = document.getElementById("detailchart");
  box.hidden = false;
  if (!detailShown || detailShown.gi !== gi || detailShown.i !== i) {
    detailShown = {gi: gi, i: i};
    text.textContent = summary(groups[gi], i);
    chart.style.display = "none";
  }
  const d = await fetchCell(gi, i).catch(() => null);
  if (!d || !selected || selected.gi !== gi || selected.i !== i) return;
  text.textContent = summary(groups[gi], i) + "\n" + historyLines(d).join("\n");
  drawHistory(chart, d);
  chart.style.display = d.history.length ? "block" : "none";
}

function showWorst() {
  const all = [];
  groups.forEach((g, gi) => {
    for (const [i, lost, late, cycles] of g.worst || []) {
      if (lost || late) all.push({gi: gi, i: i, lost: lost, late: late, cycles: cycles});
    }
  });
  all.sort((a, b) => b.lost / b.cycles - a.lost / a.cycles || b.late / b.cycles - a.late / a.cycles);
  const list = document.getElementById("worst");
  list.textContent = "";
  for (const w of all.slice(0, WORST_SHOWN)) {
    const g = groups[w.gi];
    const li = document.createElement("li");
    const a = document.createElement("a");
    a.href = "#";
    // A prefix's member by its address; a name with its address.
    const name = g.hosts[g.host[w.i]], ip = ipOf(g, w.i);
    a.textContent = ip === "" || ip === name ? name : name.indexOf("/") >= 0 ? ip : ip + " (" + clip(name, 24) + ")";
    a.addEventListener("click", (e) => { e.preventDefault(); select(w.gi, w.i, true); });
    li.appendChild(a);
    const k = KIND[g.state[w.i]];
    if (k) li.insertBefore(swatch(k, 10), a);
    li.appendChild(document.createTextNode(" lost " + w.lost + " of " + w.cycles + (w.late ? ", " + w.late + " late" : "")));
    list.appendChild(li);
  }
  document.getElementById("worstnone").hidden = all.length > 0;
}

// The search box: an address or a name, whole first, else a part of one; each further
// search for the same text goes to the next match.
let lastQuery = "", lastMatch = -1;

function findCells(q) {
  const exact = [], part = [];
  const ip = parseIP(q);
  groups.forEach((g, gi) => {
    const seen = new Set();
    // An address inside a prefix block: its place, without writing every address.
    if (ip) {
      g.firstIP.forEach((f, b) => {
        if (!f || f.v6 !== ip.v6) return;
        const bv = views[gi].blocks[b];
        const off = ip.n - f.n;
        if (off < 0n || off >= BigInt(bv.byPos.length)) return;
        const i = bv.byPos[Number(off)];
        if (i >= 0 && g.ip[i] === null) { exact.push({gi: gi, i: i}); seen.add(i); }
      });
    }
    const hostMatch = g.hosts.map((h) => (h.toLowerCase() === q ? 2 : h.toLowerCase().indexOf(q) >= 0 ? 1 : 0));
    for (let i = 0; i < g.ip.length; i++) {
      if (seen.has(i)) continue;
      const t = g.ip[i];
      const byHost = hostMatch[g.host[i]];
      // Addresses of prefix members are compared in part only when nothing else matched.
      const text = t === null ? null : t.toLowerCase();
      if (byHost === 2 && t !== null || text === q) exact.push({gi: gi, i: i});
      else if (t !== null && (byHost === 1 || text.indexOf(q) >= 0)) part.push({gi: gi, i: i});
    }
  });
  if (exact.length || part.length) return exact.length ? exact : part;
  // A part of a prefix member's address: every such address, written once.
  groups.forEach((g, gi) => {
    for (let i = 0; i < g.ip.length; i++)
      if (g.ip[i] === null && ipOf(g, i).indexOf(q) >= 0) part.push({gi: gi, i: i});
  });
  return part;
}

document.getElementById("search").addEventListener("submit", (e) => {
  e.preventDefault();
  const q = document.getElementById("q").value.trim().toLowerCase();
  const found = document.getElementById("found");
  if (q === "") { found.textContent = ""; return; }
  const matches = findCells(q);
  if (!matches.length) { found.textContent = "not found"; return; }
  lastMatch = q === lastQuery ? (lastMatch + 1) % matches.length : 0;
  lastQuery = q;
  found.textContent = (lastMatch + 1) + " of " + matches.length;
  select(matches[lastMatch].gi, matches[lastMatch].i, true);
});

const DYNAMIC = ["interval", "timeout", "cycles", "overruns", "cycleSeconds", "error", "state", "worst", "errors"];

async function refresh() {
  try {
    const resp = await fetch("map.json?v=" + encodeURIComponent(version), {cache: "no-store"});
    if (!resp.ok) throw new Error("HTTP " + resp.status);
    const data = await resp.json();
    // When the first data came, and (below) when it was drawn: the page's first paint.
    if (!document.body.dataset.fetched) document.body.dataset.fetched = String(Math.round(performance.now()));
    if (data.layout) {
      groups = data.groups;
      version = data.version;
      selected = null;
      showDetail();
      layout();
    } else {
      data.groups.forEach((g, gi) => { for (const k of DYNAMIC) groups[gi][k] = g[k]; });
    }
    paint();
    if (selected) showDetail();
    let cells = 0;
    for (const g of groups) cells += g.ip.length;
    document.getElementById("status").textContent =
        "updated " + new Date().toLocaleTimeString() + " \u00b7 " + groups.length + " groups \u00b7 " + cells + " targets";
    if (!document.body.dataset.painted) {
      document.body.dataset.painted = String(Math.round(performance.now()));
      performance.mark("map-painted");
      // A link to /map#find=TEXT opens the page with TEXT found.
      const m = /^#find=(.+)$/.exec(location.hash);
      if (m) {
        document.getElementById("q").value = decodeURIComponent(m[1]);
        document.getElementById("search").requestSubmit();
      }
    }
  } catch (err) {
    document.getElementById("status").textContent = "cannot update: " + err.message;
  }
  setTimeout(refresh, REFRESH_MS);
}
refresh();
