// The map page. Everything it needs is in this one document, so it works without any
// outside asset; it fetches map.json from the exporter every few seconds. Names and
// labels reach the page only as text (textContent), never as markup.
#include "exporter/map_page.h"

namespace echoround::exporter {

// Returns a view of one constant text in static storage, so no call builds or copies the page and
// the view stays valid while the program runs. The text takes no values from the program: names
// and figures come through the script's fetches, which start with the refresh() call on its last
// line. A reply with layout set replaces groups and version and rebuilds the headings and
// canvases. Other replies copy the DYNAMIC fields into the groups already held, matched by index,
// so their order must still be that of the last layout. paint() then recolours the canvases in
// either case.
std::string_view mapPage() {
  static constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>echoround map</title>
<meta name="viewport" content="width=device-width">
<style>
body{font-family:sans-serif;margin:16px;background:#fff;color:#222}
h1{font-size:18px;margin:0 0 8px}
h2{font-size:15px;margin:16px 0 4px}
.err{color:#a50026;font-size:12px;margin-left:8px;font-weight:normal}
.title{font-size:12px;color:#555;margin:6px 0 2px}
canvas{image-rendering:pixelated;display:block;background:#f4f4f4}
#legend{font-size:12px;margin-bottom:6px}
#legend .sw{display:inline-block;width:14px;height:14px;vertical-align:middle;margin:0 4px 0 10px;border:1px solid #999}
#status{font-size:12px;color:#666}
#tip{position:fixed;display:none;background:#fff;border:1px solid #888;padding:6px 8px;font-size:12px;white-space:pre;pointer-events:none;box-shadow:2px 2px 6px rgba(0,0,0,.25)}
</style></head><body>
<h1>echoround map</h1>
<div id="legend"></div>
<div id="status">loading&hellip;</div>
<div id="map"></div>
<div id="tip"></div>
<script>
"use strict";
const REFRESH_MS = 5000;
const HOLE = [0xf4, 0xf4, 0xf4];
const KINDS = [
  ["fast", "#1a9850", "RTT < 1 ms"],
  ["ok", "#91cf60", "1-10 ms"],
  ["slow", "#d9ef8b", "10-100 ms"],
  ["slower", "#fee08b", "\u2265 100 ms"],
  ["someLoss", "#fdae61", "replied, with loss in recent cycles"],
  ["lostLast", "#f46d43", "no reply in the last cycle"],
  ["down", "#a50026", "no reply in any recent cycle"],
  ["failed", "#5e3c99", "cycles fail"],
  ["nodata", "#d0d0d0", "no cycle yet"],
  ["unresolved", "#7f7f7f", "name not resolved"],
];
const COLOR = {};
for (const [k, hex] of KINDS) {
  COLOR[k] = [parseInt(hex.substr(1, 2), 16), parseInt(hex.substr(3, 2), 16), parseInt(hex.substr(5, 2), 16)];
}
const legend = document.getElementById("legend");
for (const [, hex, label] of KINDS) {
  const sw = document.createElement("span");
  sw.className = "sw";
  sw.style.background = hex;
  legend.appendChild(sw);
  legend.appendChild(document.createTextNode(label));
}

let version = "";
let groups = [];
let views = [];  // per group: {blocks: [{canvas, cell, byPos}]}
const tip = document.getElementById("tip");

function bits(n) { let c = 0; while (n) { c += n & 1; n >>>= 1; } return c; }

function kindOf(g, i) {
  if (g.ip[i] === "") return "unresolved";
  const rtt = g.rtt[i], seen = g.seen[i];
  if (rtt === -2) return g.error ? "failed" : "nodata";
  const got = bits(g.recent[i] & ((1 << seen) - 1));
  if (got === 0) return "down";
  if (rtt < 0) return "lostLast";
  if (got < seen) return "someLoss";
  if (rtt < 1000) return "fast";
  if (rtt < 10000) return "ok";
  if (rtt < 100000) return "slow";
  return "slower";
}

function rttText(us) {
  return us < 1000 ? us + " \u00b5s" : (us / 1000).toFixed(us < 10000 ? 2 : 1) + " ms";
}

function describe(g, i) {
  const lines = [g.hosts[g.host[i]]];
  if (g.ip[i] !== "" && g.ip[i] !== lines[0]) lines.push("address " + g.ip[i]);
  lines.push("group " + g.name);
  const rtt = g.rtt[i];
  if (rtt >= 0) lines.push("last RTT " + rttText(rtt));
  else if (rtt === -1) lines.push("no reply in the last cycle");
  if (g.seen[i] > 0) lines.push("recent cycles: " + bits(g.recent[i] & ((1 << g.seen[i]) - 1)) + " of " + g.seen[i] + " replied");
  if (g.ip[i] !== "") lines.push("total: " + g.rep[i] + " replies to " + g.req[i] + " requests");
  const err = g.errors[String(i)];
  if (err) lines.push("last error: " + err);
  if (g.error) lines.push("last cycle: " + g.error);
  return lines.join("\n");
}

function cellSize(w) {
  const room = Math.max(200, window.innerWidth - 48);
  return Math.max(2, Math.min(24, Math.floor(room / Math.max(1, w))));
}

function layout() {
  const map = document.getElementById("map");
  map.textContent = "";
  views = [];
  groups.forEach((g, gi) => {
    const h2 = document.createElement("h2");
    h2.textContent = g.name;
    const err = document.createElement("span");
    err.className = "err";
    h2.appendChild(err);
    map.appendChild(h2);
    const view = {err: err, blocks: []};
    g.blocks.forEach((b) => {
      const title = document.createElement("div");
      title.className = "title";
      title.textContent = b.title + " \u00b7 " + b.w * b.h + " cells";
      map.appendChild(title);
      const canvas = document.createElement("canvas");
      canvas.width = Math.max(1, b.w);
      canvas.height = Math.max(1, b.h);
      const cell = cellSize(b.w);
      canvas.style.width = canvas.width * cell + "px";
      canvas.style.height = canvas.height * cell + "px";
      map.appendChild(canvas);
      const bv = {canvas: canvas, cell: cell, w: b.w, byPos: new Map()};
      canvas.addEventListener("mousemove", (e) => hover(gi, bv, e));
      canvas.addEventListener("mouseleave", () => { tip.style.display = "none"; });
      view.blocks.push(bv);
    });
    for (let i = 0; i < g.ip.length; i++) view.blocks[g.block[i]].byPos.set(g.pos[i], i);
    views.push(view);
  });
}

function paint() {
  groups.forEach((g, gi) => {
    const view = views[gi];
    view.err.textContent = g.error ? g.error : "";
    for (const bv of view.blocks) {
      const ctx = bv.canvas.getContext("2d");
      const img = ctx.createImageData(bv.canvas.width, bv.canvas.height);
      const px = img.data;
      for (let p = 0; p < px.length; p += 4) {
        px[p] = HOLE[0]; px[p + 1] = HOLE[1]; px[p + 2] = HOLE[2]; px[p + 3] = 255;
      }
      for (const [pos, i] of bv.byPos) {
        const c = COLOR[kindOf(g, i)];
        const p = pos * 4;
        px[p] = c[0]; px[p + 1] = c[1]; px[p + 2] = c[2];
      }
      ctx.putImageData(img, 0, 0);
    }
  });
}

function hover(gi, bv, e) {
  const r = bv.canvas.getBoundingClientRect();
  const x = Math.floor((e.clientX - r.left) / bv.cell);
  const y = Math.floor((e.clientY - r.top) / bv.cell);
  const i = bv.byPos.get(y * bv.w + x);
  if (i === undefined) { tip.style.display = "none"; return; }
  tip.textContent = describe(groups[gi], i);
  tip.style.left = Math.min(e.clientX + 14, window.innerWidth - 260) + "px";
  tip.style.top = (e.clientY + 14) + "px";
  tip.style.display = "block";
}

const DYNAMIC = ["interval", "timeout", "cycles", "overruns", "cycleSeconds", "error", "rtt", "recent", "seen", "req", "rep", "errors"];

async function refresh() {
  try {
    const resp = await fetch("map.json?v=" + encodeURIComponent(version), {cache: "no-store"});
    if (!resp.ok) throw new Error("HTTP " + resp.status);
    const data = await resp.json();
    if (data.layout) {
      groups = data.groups;
      version = data.version;
      layout();
    } else {
      data.groups.forEach((g, gi) => { for (const k of DYNAMIC) groups[gi][k] = g[k]; });
    }
    paint();
    let cells = 0;
    for (const g of groups) cells += g.ip.length;
    document.getElementById("status").textContent =
        "updated " + new Date().toLocaleTimeString() + " \u00b7 " + groups.length + " groups \u00b7 " + cells + " targets";
  } catch (err) {
    document.getElementById("status").textContent = "cannot update: " + err.message;
  }
  setTimeout(refresh, REFRESH_MS);
}
refresh();
</script></body></html>
)PAGE";
  // The view carries its own length, and the text runs from the doctype, with no blank line before
  // it, to a final newline. Since it is the same for every caller, the script does its own pacing:
  // refresh() sets the next timer only once the current fetch has succeeded or failed, 5000 ms
  // later, so slow replies delay the next request and do not overlap with it. A failed fetch
  // changes just the status line: the map keeps its last colours, version stays as it was, and the
  // next attempt asks with the same one.
  return kPage;
}

}  // namespace echoround::exporter
