// Daily trend as SVG: scale from 0 to a round maximum, six grid lines, evenly spaced points.
import { useLayoutEffect, useRef, useState } from 'react';
import { Empty } from 'antd';
import { CHART_HEIGHT, MARGIN, gridValues, labelIndices, pointX, scaleMax, shortDate } from '../lib/chart';

function useWidth(ref) {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    setWidth(el.clientWidth);
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return width;
}

export function TrendChart({ points }) {
  const box = useRef(null);
  const width = useWidth(box);
  const [hover, setHover] = useState(-1);
  const list = Array.isArray(points) ? points : [];

  const n = list.length;
  const innerW = Math.max(0, width - MARGIN.left - MARGIN.right);
  const innerH = CHART_HEIGHT - MARGIN.top - MARGIN.bottom;
  const top = scaleMax(list.map((p) => p.value));
  // The svg must not widen its container, or the observed width would never shrink back.
  const x = (i) => pointX(i, n, MARGIN.left, innerW);
  const y = (v) => MARGIN.top + innerH - ((Number(v) || 0) / top) * innerH;
  const path = list.map((p, i) => `${i ? 'L' : 'M'}${x(i).toFixed(1)},${y(p.value).toFixed(1)}`).join(' ');
  const labels = labelIndices(n);
  const h = hover >= 0 && hover < n ? list[hover] : null;

  // One container for both states, so that its width is observed whatever is drawn in it.
  return (
    <div ref={box} style={{ position: 'relative', width: '100%', height: CHART_HEIGHT }}>
      {n === 0 && (
        <div style={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
          <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description="暂无数据" />
        </div>
      )}
      {n > 0 && width > 0 && (
        <svg
          width={width}
          height={CHART_HEIGHT}
          data-testid="trend-chart"
          role="img"
          style={{ position: 'absolute', left: 0, top: 0 }}
        >
          {gridValues(top).map((v) => (
            <g key={v} data-grid={v}>
              <line x1={MARGIN.left} x2={MARGIN.left + innerW} y1={y(v)} y2={y(v)} stroke="#f0f0f0" />
              <text x={MARGIN.left - 8} y={y(v)} dy="0.32em" textAnchor="end" fontSize="12" fill="#8c8c8c">
                {v}
              </text>
            </g>
          ))}
          <path d={path} fill="none" stroke="#1677ff" strokeWidth="2" />
          {labels.map((i) => (
            <text
              key={i}
              x={x(i)}
              y={MARGIN.top + innerH + 22}
              textAnchor="middle"
              fontSize="12"
              fill="#8c8c8c"
              data-label-index={i}
            >
              {shortDate(list[i].date)}
            </text>
          ))}
          {list.map((p, i) => (
            <circle
              key={p.date ?? i}
              cx={x(i)}
              cy={y(p.value)}
              r={hover === i ? 5 : 3}
              fill="#fff"
              stroke="#1677ff"
              strokeWidth="2"
              data-date={p.date}
              data-value={p.value}
              onMouseEnter={() => setHover(i)}
              onMouseLeave={() => setHover(-1)}
            />
          ))}
        </svg>
      )}
      {h && (
        <div
          data-testid="chart-tooltip"
          style={{
            position: 'absolute',
            left: Math.min(Math.max(x(hover) + 10, 0), Math.max(width - 130, 0)),
            top: Math.max(y(h.value) - 50, 0),
            background: 'rgba(0,0,0,0.75)',
            color: '#fff',
            padding: '4px 8px',
            borderRadius: 4,
            fontSize: 12,
            pointerEvents: 'none',
            whiteSpace: 'nowrap',
          }}
        >
          <div>{h.date}</div>
          <div>{h.value}</div>
        </div>
      )}
    </div>
  );
}
