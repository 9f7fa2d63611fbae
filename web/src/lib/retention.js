// Cells of the overview's cohort retention table.

// A cell of the reply: empty while its day has not come (null), "-" for a cohort without new
// devices, else the share as a percentage with one decimal.
export function retentionCell(cell, newDevices) {
  if (cell === undefined || cell === null) return '';
  if (!(Number(newDevices) > 0)) return '-';
  return `${(100 * (Number(cell.rate) || 0)).toFixed(1)}%`;
}

// The reply's rows (oldest first) as the table shows them, newest first.
export const cohortRows = (data) => (Array.isArray(data) ? [...data].reverse() : []);
