"""The report page's own style and script: the viewer that opens a thumbnail full size, the
sorting of the pairs' table, and the map panel a click on a chart's point fills. The charts
are Bokeh's."""

PAGE_STYLE = """
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.25em; margin-top: 1.5em; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left;
  font-variant-numeric: tabular-nums; }
table.sortable thead th[data-type] { cursor: pointer; background: #f3f3f3; }
th[aria-sort="ascending"]::after { content: " \\25B2"; }
th[aria-sort="descending"]::after { content: " \\25BC"; }
figure { display: inline-block; margin: 0.3em; text-align: center; }
figcaption { font-size: 0.8em; }
img.thumb { cursor: zoom-in; border: 1px solid #999; image-rendering: auto; }
.worst-frames { display: flex; flex-wrap: wrap; gap: 0.8em; }
.worst { border: 1px solid #ddd; padding: 0.3em; max-width: 48em; }
.worst p { margin: 0.2em; font-size: 0.9em; }
.frame-map { margin: 0.5em 0; padding: 0.5em; background: #f7f7f7; }
.frame-map img { max-width: 100%; }
dialog { max-width: 95vw; max-height: 95vh; } dialog img { max-width: 90vw; max-height: 80vh; }
.error { color: #a00; }
"""

PAGE_SCRIPT = """
"use strict";
const viewer = document.getElementById("viewer");
function korvaneOpen(src, caption) {
  viewer.querySelector("img").src = src;
  viewer.querySelector("p").textContent = caption;
  viewer.showModal();
}
document.addEventListener("click", (event) => {
  const thumb = event.target.closest("img.thumb");
  if (thumb) korvaneOpen(thumb.dataset.full, thumb.alt);
});
const korvaneData = (() => {
  const element = document.getElementById("korvane-maps");
  return element ? JSON.parse(element.textContent) : {maps: {}, hints: {}};
})();
function korvaneShowFrame(video, frame, selected) {
  const panel = document.getElementById("map-" + video);
  if (!panel || !selected) return;
  const map = (korvaneData.maps[video] || {})[String(frame)];
  panel.replaceChildren();
  const line = document.createElement("p");
  panel.append(line);
  if (map) {
    line.textContent = "SSIM map of frame " + frame;
    const image = document.createElement("img");
    image.className = "thumb";
    image.src = map;
    image.dataset.full = map;
    image.alt = "SSIM map, frame " + frame;
    panel.append(image);
  } else {
    line.textContent = "Frame " + frame + ": " + korvaneData.hints[video]
      .replaceAll("{frame}", frame).replaceAll("{next}", frame + 1);
  }
}
for (const table of document.querySelectorAll("table.sortable")) {
  const heads = [...table.tHead.rows[0].cells];
  heads.forEach((head, column) => {
    if (!head.dataset.type) return;
    const sort = () => {
      const up = head.getAttribute("aria-sort") !== "ascending";
      heads.forEach((h) => h.removeAttribute("aria-sort"));
      head.setAttribute("aria-sort", up ? "ascending" : "descending");
      const key = (row) => {
        const cell = row.cells[column];
        if (head.dataset.type === "text") return cell.textContent;
        const value = cell.dataset.value;
        // Missing values last in either order; "inf" (identical images' PSNR) at the top.
        if (value === "" || value === undefined) return up ? Infinity : -Infinity;
        return value === '"inf"' ? Infinity : Number(value);
      };
      const rows = [...table.tBodies[0].rows];
      rows.sort((a, b) => {
        const x = key(a), y = key(b);
        const order = typeof x === "string" ? x.localeCompare(y) : (x > y) - (x < y);
        return up ? order : -order;
      });
      table.tBodies[0].append(...rows);
    };
    head.addEventListener("click", sort);
    head.addEventListener("keydown", (event) => { if (event.key === "Enter") sort(); });
  });
}
"""
