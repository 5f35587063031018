// Builds the report page from the JSON document in #report-data. Every text of the data goes
// into the page through textContent, never as markup.
(function () {
  'use strict';

  var PALETTE = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f',
                 '#bcbd22', '#17becf', '#393b79', '#637939', '#8c6d31', '#843c39', '#7b4173', '#3182bd',
                 '#e6550d', '#31a354', '#756bb1', '#636363'];

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function humanBytes(n) {
    var units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    var v = Math.abs(n), i = 0;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
    return (n < 0 ? '-' : '') + (i === 0 ? String(v) : v.toFixed(1)) + ' ' + units[i];
  }

  function timeText(seconds) {
    var d = new Date(seconds * 1000);
    if (isNaN(d.getTime())) return String(seconds);
    return d.toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
  }

  // The full form of a figure: the exact value of the document, with a readable size beside bytes.
  function formatValue(value, unit) {
    if (value === null || value === undefined) return 'n/a';
    if (typeof value !== 'number') return String(value);
    switch (unit) {
      case 'bytes': return humanBytes(value) + ' (' + value + ' bytes)';
      case 'kb': return humanBytes(value * 1024) + ' (' + value + ' KB)';
      case 'mb': return value + ' MB';
      case 'ms': return value + ' ms';
      case 'percent': return value + ' %';
      case 'time': return timeText(value);
      default: return String(value);
    }
  }

  // The short form used on axes and in chart legends.
  function shortValue(value, unit) {
    if (value === null || value === undefined) return '';
    switch (unit) {
      case 'bytes': return humanBytes(value);
      case 'kb': return humanBytes(value * 1024);
      case 'mb': return humanBytes(value * 1024 * 1024);
      case 'ms': return +value.toFixed(3) + ' ms';
      case 'percent': return +value.toFixed(2) + ' %';
      case 'time': return timeText(value);
      default: return String(+(+value).toFixed(3));
    }
  }

  function section(parent, title) {
    var box = el('section');
    box.appendChild(el('h2', '', title));
    parent.appendChild(box);
    return box;
  }

  function renderFacts(box, sec) {
    var table = el('table', 'facts');
    sec.rows.forEach(function (row) {
      var tr = el('tr');
      tr.appendChild(el('th', '', row.label));
      var td = el('td', '', formatValue(row.value, row.unit));
      if (row.key) td.setAttribute('data-key', row.key);
      tr.appendChild(td);
      table.appendChild(tr);
    });
    box.appendChild(table);
  }

  function renderTable(box, sec) {
    var table = el('table', 'grid');
    var head = el('tr');
    sec.headers.forEach(function (h) { head.appendChild(el('th', '', h)); });
    table.appendChild(head);
    sec.rows.forEach(function (row) {
      var tr = el('tr');
      row.forEach(function (cell, i) {
        var unit = sec.units[i] || '';
        tr.appendChild(el('td', typeof cell === 'number' ? 'num' : '', formatValue(cell, unit)));
      });
      table.appendChild(tr);
    });
    if (sec.rows.length === 0) {
      var empty = el('tr');
      var td = el('td', 'empty', 'none');
      td.colSpan = Math.max(1, sec.headers.length);
      empty.appendChild(td);
      table.appendChild(empty);
    }
    box.appendChild(table);
  }

  function renderStack(box, sec) {
    var parts = sec.parts.filter(function (p) { return typeof p.value === 'number' && p.value > 0; });
    var sum = parts.reduce(function (a, p) { return a + p.value; }, 0);
    var scale = sum;
    sec.marks.forEach(function (m) { if (typeof m.value === 'number' && m.value > scale) scale = m.value; });
    var frame = el('div', 'stack');
    var bar = el('div', 'stack-bar');
    parts.forEach(function (p) {
      var i = sec.parts.indexOf(p);
      var seg = el('div', 'stack-part');
      seg.style.width = (scale > 0 ? p.value / scale * 100 : 0) + '%';
      seg.style.background = PALETTE[i % PALETTE.length];
      seg.title = p.label + ': ' + shortValue(p.value, sec.unit);
      bar.appendChild(seg);
    });
    frame.appendChild(bar);
    sec.marks.forEach(function (m, i) {
      if (typeof m.value !== 'number' || scale <= 0) return;
      var mark = el('div', 'stack-mark');
      mark.style.left = (m.value / scale * 100) + '%';
      mark.appendChild(el('span', 'stack-mark-label' + (i % 2 ? ' below' : ''), m.label));
      frame.appendChild(mark);
    });
    box.appendChild(frame);

    var table = el('table', 'grid');
    var head = el('tr');
    ['', 'Part', 'Size', 'Share'].forEach(function (h) { head.appendChild(el('th', '', h)); });
    table.appendChild(head);
    function row(item, color, share) {
      var tr = el('tr');
      var sw = el('td');
      if (color) { var s = el('span', 'swatch'); s.style.background = color; sw.appendChild(s); }
      tr.appendChild(sw);
      tr.appendChild(el('td', '', item.label));
      var v = el('td', 'num', formatValue(item.value, sec.unit));
      if (item.key) v.setAttribute('data-key', item.key);
      tr.appendChild(v);
      tr.appendChild(el('td', 'num', share));
      table.appendChild(tr);
    }
    sec.parts.forEach(function (p, i) {
      var share = scale > 0 && typeof p.value === 'number' ? (p.value / scale * 100).toFixed(1) + ' %' : '';
      row(p, PALETTE[i % PALETTE.length], share);
    });
    sec.marks.forEach(function (m) { row(m, null, ''); });
    box.appendChild(table);
  }

  var drawn = 0;

  function renderChart(box, sec) {
    var holder = el('div', 'chart');
    box.appendChild(holder);
    var xs = sec.columns[0] || [];
    if (xs.length === 0) {
      holder.appendChild(el('p', 'empty', 'no data'));
      return false;
    }
    var yUnit = sec.y.unit, xUnit = sec.x.unit;
    var series = [{ label: sec.x.label, value: function (u, v) { return shortValue(v, xUnit); } }];
    var anyBars = false;
    sec.series.forEach(function (s, i) {
      var color = PALETTE[i % PALETTE.length];
      var o = { label: s.label, stroke: color, width: 1.5, spanGaps: true,
                value: function (u, v) { return shortValue(v, yUnit); } };
      if (s.style === 'points') {
        o.width = 0;
        o.paths = function () { return null; };
        o.points = { show: true, size: 5, width: 1, stroke: color, fill: color };
      } else if (s.style === 'bars' || s.style === 'bars-inner') {
        anyBars = true;
        o.paths = uPlot.paths.bars({ size: s.style === 'bars' ? [0.85, 80] : [0.4, 40] });
        o.fill = color + 'aa';
        o.points = { show: false };
      } else {
        if (s.style === 'area') o.fill = color + '33';
        o.points = { show: false };
      }
      series.push(o);
    });
    var cats = sec.x.categories || [];
    var xText = cats.length ? function (v) { return cats[v] === undefined ? '' : cats[v]; }
                            : function (v) { return shortValue(v, xUnit); };
    series[0].value = function (u, v) { return xText(v); };
    var width = Math.max(320, Math.floor(holder.clientWidth || 900));
    var opts = {
      width: width,
      height: 260,
      series: series,
      scales: { x: { time: xUnit === 'time' } },
      axes: [
        { label: sec.x.label, values: xUnit === 'time' ? undefined
            : function (u, vals) { return vals.map(xText); } },
        { label: sec.y.label, size: 70,
          values: function (u, vals) { return vals.map(function (v) { return shortValue(v, yUnit); }); } }
      ],
      hooks: { draw: [function (u) {
        if (u.root.dataset.drawn) return;
        u.root.dataset.drawn = '1';
        document.body.dataset.drawn = String(++drawn);
      }] }
    };
    if (anyBars && !cats.length && xs.length > 1) {
      // Bars on a value axis (a histogram): half a step of room at both ends.
      var step = xs[1] - xs[0];
      opts.scales.x.range = function (u, min, max) { return [min - step / 2, max + step / 2]; };
    }
    if (cats.length) {
      opts.scales.x.distr = 2;
      opts.axes[0].splits = function () { return cats.map(function (c, i) { return i; }); };
      opts.axes[0].rotate = -35;
      opts.axes[0].size = 120;
      opts.height = 340;
    }
    new uPlot(opts, sec.columns, holder);
    if (sec.reduced_from) {
      box.appendChild(el('p', 'note', xs.length + ' of ' + sec.reduced_from +
        ' points drawn (the lowest and highest of each interval kept)'));
    }
    return true;
  }

  function renderNotes(box, sec) {
    if (sec.lines.length === 0) { box.appendChild(el('p', 'empty', 'none')); return; }
    var ul = el('ul');
    sec.lines.forEach(function (line) { ul.appendChild(el('li', '', line)); });
    box.appendChild(ul);
  }

  var RENDERERS = { facts: renderFacts, table: renderTable, stack: renderStack, chart: renderChart,
                    notes: renderNotes };

  function main() {
    var data = JSON.parse(document.getElementById('report-data').textContent);
    var root = document.getElementById('report');
    document.title = data.title;
    root.appendChild(el('h1', '', data.title));
    if (data.subtitle) root.appendChild(el('p', 'subtitle', data.subtitle));
    var charts = 0;
    data.sections.forEach(function (sec) {
      var box = section(root, sec.title);
      var render = RENDERERS[sec.type];
      if (!render) { console.error('unknown section type ' + sec.type); return; }
      try {
        if (render(box, sec) === true) charts++;
      } catch (e) {
        console.error('section "' + sec.title + '" failed: ' + e);
        box.appendChild(el('p', 'empty', 'could not be drawn'));
      }
    });
    document.body.dataset.charts = String(charts);
    document.body.dataset.rendered = '1';
  }

  main();
})();
