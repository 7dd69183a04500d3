#pragma once
// The outline of a transparent window's page. The engine paints a browser window opaque, so a
// transparent page would sit in a white box; the window is cut instead to the page's painted
// boxes (each element with a background, with its corner radius), which the page reports from
// the backend's isolated world whenever its layout changes.
#include <string_view>

namespace deskview::chromium {

// Reports "s:" and a JSON list of [x, y, width, height, radius] in device pixels.
inline constexpr std::string_view kShapeWatch = R"JS((() => {
  if (window.top !== window) return;
  const report = globalThis.__deskview_window;
  if (typeof report !== 'function') return;
  const painted = colour => {
    const m = /rgba?\(([^)]*)\)/.exec(colour || '');
    if (!m) return false;
    const parts = m[1].split(/[\s,\/]+/).filter(Boolean);
    return parts.length < 4 || parseFloat(parts[3]) > 0;
  };
  let last = '', queued = false;
  const measure = () => {
    queued = false;
    const boxes = [];
    const scale = devicePixelRatio || 1;
    for (const el of document.querySelectorAll('*')) {
      const style = getComputedStyle(el);
      if (style.display === 'none' || style.visibility === 'hidden') continue;
      if (!painted(style.backgroundColor) && style.backgroundImage === 'none') continue;
      const r = el.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) continue;
      const radius = parseFloat(style.borderTopLeftRadius) || 0;
      boxes.push([r.left, r.top, r.width, r.height, Math.min(radius, r.width / 2, r.height / 2)].map(v => Math.round(v * scale)));
    }
    const text = JSON.stringify(boxes);
    if (text !== last) { last = text; report('s:' + text); }
  };
  // Timers, unlike animation frames, run in a window that is not shown yet.
  const queue = () => { if (!queued) { queued = true; setTimeout(measure, 0); } };
  new MutationObserver(queue).observe(document, { subtree: true, childList: true, attributes: true });
  addEventListener('resize', queue);
  addEventListener('load', queue);
  document.addEventListener('DOMContentLoaded', queue);
  queue();
})();
)JS";

}  // namespace deskview::chromium
