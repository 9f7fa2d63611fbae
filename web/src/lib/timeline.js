// A device's timeline and an error's detail: grouping, props text, client times, shares.

// Consecutive events of one session (newest first) as one group; a session met again after
// another one starts a new group, so the groups keep the timeline's order.
export function groupBySession(events) {
  const groups = [];
  for (const e of Array.isArray(events) ? events : []) {
    const session = e && typeof e.session_id === 'string' ? e.session_id : '';
    const last = groups[groups.length - 1];
    if (last && last.session === session) {
      last.events.push(e);
    } else {
      groups.push({ key: `${groups.length}:${session}`, session, events: [e] });
    }
  }
  return groups;
}

// Props as indented JSON; null or absent props as ''.
export function propsText(props) {
  if (props === null || props === undefined) return '';
  if (typeof props === 'string') return props;
  return JSON.stringify(props, null, 2);
}

// Props longer than this many lines, or characters, are shown collapsed.
export const PROPS_LINES = 6;
export const PROPS_CHARS = 400;

export function isLong(text) {
  if (!text) return false;
  return text.length > PROPS_CHARS || text.split('\n').length > PROPS_LINES;
}

// The first lines of a long text, with an ellipsis line.
export function collapsed(text) {
  const lines = text.split('\n').slice(0, PROPS_LINES - 1);
  const head = lines.join('\n');
  return (head.length > PROPS_CHARS ? head.slice(0, PROPS_CHARS) : head) + '\n…';
}

// A client timestamp as epoch milliseconds: sent in seconds or in milliseconds (the client's
// choice); 0, negatives and what is not a number give null.
export function clientMillis(ts) {
  const n = typeof ts === 'number' ? ts : Number.NaN;
  if (!Number.isFinite(n) || n <= 0) return null;
  return n < 1e11 ? n * 1000 : n;
}

// Where a marked instant goes among events listed newest first: the index of the first event
// received at or before it (the list's length when all are later).
export function markIndex(events, at) {
  const t = Date.parse(at);
  if (!Array.isArray(events) || Number.isNaN(t)) return -1;
  const i = events.findIndex((e) => Date.parse(e.received_at) <= t);
  return i < 0 ? events.length : i;
}

// Whether pages further down may still hold events after the mark: the loaded list ends after it.
export function needsMorePages(events, at, nextCursor) {
  if (!nextCursor || !Array.isArray(events) || events.length === 0) return false;
  return markIndex(events, at) === events.length;
}

// A share (0..1) as a percentage with one decimal.
export function percent(share) {
  const n = Number(share);
  if (!Number.isFinite(n)) return '-';
  return `${(Math.round(n * 1000) / 10).toFixed(1)}%`;
}

// The daily counts of an error as the trend chart's points.
export function dailyPoints(daily) {
  return (Array.isArray(daily) ? daily : []).map((d) => ({ date: d.date, value: Number(d.count) || 0 }));
}

// The path of a device's timeline ('/' and every other reserved character escaped).
export function timelinePath(deviceId) {
  return `/devices/${encodeURIComponent(deviceId)}/events`;
}

// Whether a device's timeline can be asked for: the server routes on the decoded path, so an id
// holding '/' names no device there.
export function canOpenTimeline(deviceId) {
  return typeof deviceId === 'string' && deviceId !== '' && !deviceId.includes('/');
}
