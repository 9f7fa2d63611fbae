// Geometry of the trend chart: vertical scale, point positions and which dates get labels.
export const CHART_HEIGHT = 400;
export const MARGIN = { top: 20, right: 20, bottom: 40, left: 50 };

// The largest value (at least 1) rounded up to a whole multiple of its power of ten.
export function scaleMax(values) {
  const max = Math.max(1, ...values.map((v) => Number(v) || 0));
  let p = 1;
  while (p * 10 <= max) p *= 10;
  return Math.ceil(max / p) * p;
}

// Six grid values at fifths of the scale, from 0 up.
export function gridValues(top) {
  return [0, 1, 2, 3, 4, 5].map((i) => Number(((top * i) / 5).toPrecision(12)));
}

// Evenly spaced x positions inside [left, left + width]; a single point sits in the middle.
export function pointX(i, n, left, width) {
  if (n <= 1) return left + width / 2;
  return left + (i * width) / (n - 1);
}

// Indices under which a date is written: every k-th point, k = max(1, floor(n / 7)), and the
// last point when it is not on that step.
export function labelIndices(n) {
  if (n <= 0) return [];
  const k = Math.max(1, Math.floor(n / 7));
  const out = [];
  for (let i = 0; i < n; i += k) out.push(i);
  if ((n - 1) % k !== 0) out.push(n - 1);
  return out;
}

// "2025-03-04" → "03-04".
export function shortDate(day) {
  return typeof day === 'string' && day.length >= 10 ? day.slice(5, 10) : String(day ?? '');
}
