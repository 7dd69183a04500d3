// Title bar of the frameless main window. Injected into every top-level document before the page's
// own scripts run, so it must wait for the body and must not assume anything about the page beyond
// the #root element and the theme properties the web application sets.
(function () {
  'use strict';

  if (window.top !== window) return;

  var BAR_ID = 'wemlo-titlebar';
  var SVG_NS = 'http://www.w3.org/2000/svg';
  var TEXT_MAXIMIZE = 'Развернуть';
  var TEXT_RESTORE = 'Восстановить размер';

  var STYLE = [
    'html,body{width:100%;height:100%;margin:0;overflow:hidden}',
    'body{padding-top:0!important;box-sizing:border-box!important}',
    '#root{position:absolute!important;top:30px!important;right:0!important;bottom:0!important;left:0!important;' +
      'width:auto!important;height:auto!important;min-height:0;overflow:hidden}',
    'body [aria-modal="true"]{top:30px!important}',
    '#' + BAR_ID + '{position:fixed;top:0;left:0;right:0;width:100%;height:30px;margin:0;padding:0;' +
      'box-sizing:border-box;z-index:2147483646;display:flex;flex-direction:row;justify-content:flex-end;' +
      'align-items:stretch;-webkit-user-select:none;user-select:none;background:var(--shell-bg,#2e2e34);' +
      'color:var(--shell-fg,#92929e);font-family:"Segoe UI",sans-serif}',
    '#' + BAR_ID + ' .drag{flex:1 1 auto;height:100%}',
    '#' + BAR_ID + ' button{flex:none;width:46px;height:30px;margin:0;padding:0;border:0;border-radius:0;' +
      'box-sizing:border-box;display:flex;align-items:center;justify-content:center;background:transparent;' +
      'color:inherit;font:inherit;cursor:default;opacity:.65;outline:none}',
    '#' + BAR_ID + ' button:hover{background:rgba(128,128,128,.18);color:var(--shell-ink,#fff);opacity:1}',
    '#' + BAR_ID + ' button:focus-visible{outline:2px solid #7067ff;outline-offset:-3px}',
    '#' + BAR_ID + ' button[data-action="hide"]:hover{background:#c42b3b;color:#fff}',
    '#' + BAR_ID + ' svg{width:12px;height:12px;pointer-events:none}',
    '.wemlo-resize-edge{position:fixed;z-index:2147483647}',
    '.wemlo-resize-edge[data-direction="North"]{top:0;left:6px;right:6px;height:4px;cursor:n-resize}',
    '.wemlo-resize-edge[data-direction="South"]{bottom:0;left:6px;right:6px;height:4px;cursor:s-resize}',
    '.wemlo-resize-edge[data-direction="West"]{left:0;top:6px;bottom:6px;width:4px;cursor:w-resize}',
    '.wemlo-resize-edge[data-direction="East"]{right:0;top:6px;bottom:6px;width:4px;cursor:e-resize}',
    '.wemlo-resize-edge[data-direction="NorthWest"]{top:0;left:0;width:6px;height:6px;cursor:nw-resize}',
    '.wemlo-resize-edge[data-direction="NorthEast"]{top:0;right:0;width:6px;height:6px;cursor:ne-resize}',
    '.wemlo-resize-edge[data-direction="SouthWest"]{bottom:0;left:0;width:6px;height:6px;cursor:sw-resize}',
    '.wemlo-resize-edge[data-direction="SouthEast"]{bottom:0;right:0;width:6px;height:6px;cursor:se-resize}',
    'body[data-wemlo-maximized="true"] .wemlo-resize-edge{display:none}'
  ].join('\n');

  // Shapes on a 12 x 12 grid, stroked in the current text colour.
  var ICONS = {
    minimize: [['line', { x1: 2, y1: 8, x2: 10, y2: 8 }]],
    maximize: [['rect', { x: 2, y: 2, width: 8, height: 8 }]],
    restore: [
      ['polyline', { points: '4,2 10,2 10,8' }],
      ['rect', { x: 2, y: 4, width: 6, height: 6 }]
    ],
    close: [['path', { d: 'M2 2L10 10M10 2L2 10' }]]
  };

  var BUTTONS = [
    { action: 'minimize', label: 'Свернуть', icon: 'minimize' },
    { action: 'toggle_maximize', label: TEXT_MAXIMIZE, icon: 'maximize' },
    { action: 'hide', label: 'Скрыть в трей', icon: 'close' }
  ];

  var EDGES = ['North', 'South', 'West', 'East', 'NorthWest', 'NorthEast', 'SouthWest', 'SouthEast'];

  function makeIcon(name) {
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 12 12');
    svg.setAttribute('width', '12');
    svg.setAttribute('height', '12');
    svg.setAttribute('fill', 'none');
    svg.setAttribute('stroke', 'currentColor');
    svg.setAttribute('stroke-width', '1');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    ICONS[name].forEach(function (shape) {
      var node = document.createElementNS(SVG_NS, shape[0]);
      Object.keys(shape[1]).forEach(function (key) {
        node.setAttribute(key, String(shape[1][key]));
      });
      svg.appendChild(node);
    });
    return svg;
  }

  function mount() {
    if (document.getElementById(BAR_ID)) return;
    var body = document.body;
    if (!body) return;

    var style = document.createElement('style');
    style.textContent = STYLE;
    (document.head || document.documentElement).appendChild(style);

    var bar = document.createElement('div');
    bar.id = BAR_ID;

    var drag = document.createElement('div');
    drag.className = 'drag';
    bar.appendChild(drag);

    var maximizeButton = null;
    BUTTONS.forEach(function (entry) {
      var button = document.createElement('button');
      button.type = 'button';
      button.dataset.action = entry.action;
      button.title = entry.label;
      button.setAttribute('aria-label', entry.label);
      button.appendChild(makeIcon(entry.icon));
      button.addEventListener('click', function () {
        run(entry.action);
      });
      if (entry.action === 'toggle_maximize') maximizeButton = button;
      bar.appendChild(button);
    });

    drag.addEventListener('mousedown', function (event) {
      if (event.button !== 0) return;
      event.preventDefault();
      run(event.detail === 2 ? 'toggle_maximize' : 'drag');
    });

    body.appendChild(bar);

    EDGES.forEach(function (direction) {
      var edge = document.createElement('div');
      edge.className = 'wemlo-resize-edge';
      edge.dataset.direction = direction;
      edge.addEventListener('mousedown', function (event) {
        if (event.button !== 0) return;
        event.preventDefault();
        run('resize:' + direction);
      });
      body.appendChild(edge);
    });

    function applyTheme() {
      var themeSource = document.getElementById('root') || document.documentElement;
      var background = getComputedStyle(body).backgroundColor;
      var ink = getComputedStyle(themeSource).getPropertyValue('--autofill-color').trim();
      bar.style.setProperty('--shell-bg', background);
      bar.style.setProperty('--shell-fg', ink || '#92929e');
      bar.style.setProperty('--shell-ink', ink || '#fff');
    }

    // The page's theme code writes the body's background and --autofill-color into style
    // attributes; follow those writes instead of polling.
    var themeWatch = new MutationObserver(applyTheme);
    [body, document.documentElement, document.getElementById('root')].forEach(function (node) {
      if (node) themeWatch.observe(node, { attributes: true, attributeFilter: ['style'] });
    });
    applyTheme();

    function showReport(report) {
      var maximized = !!(report && report.maximized === true);
      body.setAttribute('data-wemlo-maximized', maximized ? 'true' : 'false');
      var label = maximized ? TEXT_RESTORE : TEXT_MAXIMIZE;
      maximizeButton.title = label;
      maximizeButton.setAttribute('aria-label', label);
      maximizeButton.replaceChildren(makeIcon(maximized ? 'restore' : 'maximize'));
    }

    function run(action) {
      var call;
      try {
        call = Promise.resolve(window.__DESKVIEW__.invoke('window_control', { action: action }));
      } catch (error) {
        call = Promise.reject(error);
      }
      call.then(showReport, function (error) {
        console.error('Wemlo window control:', error);
      });
    }

    // The window can change outside the page (system commands, snapping); resize and focus are the
    // moments the page hears about it.
    window.addEventListener('resize', function () {
      run('state');
    });
    window.addEventListener('focus', function () {
      run('state');
    });
    run('state');
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', mount, { once: true });
  } else {
    mount();
  }
})();
