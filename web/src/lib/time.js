// Display time zone: formatting instants in it and the hint that names it with its offset.
import dayjs from 'dayjs';
import utc from 'dayjs/plugin/utc';
import timezone from 'dayjs/plugin/timezone';

dayjs.extend(utc);
dayjs.extend(timezone);

export const DEFAULT_ZONE = 'Asia/Shanghai';
export { dayjs };

// "UTC+8", "UTC+5:30", "UTC-3:30", "UTC+0" for an offset in minutes east of UTC.
export function offsetText(minutes) {
  const sign = minutes < 0 ? '-' : '+';
  const abs = Math.abs(Math.round(minutes));
  const h = Math.floor(abs / 60);
  const m = abs % 60;
  return `UTC${sign}${h}${m ? ':' + String(m).padStart(2, '0') : ''}`;
}

// The zone's offset at `at` (now by default), in minutes.
export function zoneOffset(zone, at = Date.now()) {
  return dayjs(at).tz(zone).utcOffset();
}

export function zoneHint(zone, at = Date.now()) {
  return `时间显示时区: ${zone} (${offsetText(zoneOffset(zone, at))})`;
}

// An instant given as an RFC 3339 text, a Date or epoch milliseconds; null when empty or invalid.
export function toInstant(value) {
  if (value === null || value === undefined || value === '') return null;
  const d = dayjs(value);
  return d.isValid() ? d : null;
}

export function formatInZone(value, zone, pattern = 'YYYY-MM-DD HH:mm') {
  const d = toInstant(value);
  return d ? d.tz(zone).format(pattern) : '-';
}

// The tooltip of a shown timestamp: epoch milliseconds and the UTC time.
export function instantTooltip(value) {
  const d = toInstant(value);
  if (!d) return '';
  return `epoch ms: ${d.valueOf()}\nUTC: ${d.utc().format('YYYY-MM-DD HH:mm:ss')}`;
}

// Today's day string in the zone, and a range of days ending today.
export function todayIn(zone) {
  return dayjs().tz(zone).startOf('day');
}
