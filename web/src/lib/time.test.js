import { describe, expect, it } from 'vitest';
import { formatInZone, instantTooltip, offsetText, zoneHint } from './time';

describe('offsetText', () => {
  it.each([
    [480, 'UTC+8'],
    [330, 'UTC+5:30'],
    [345, 'UTC+5:45'],
    [0, 'UTC+0'],
    [-210, 'UTC-3:30'],
    [-300, 'UTC-5'],
    [600, 'UTC+10'],
  ])('%d minutes → %s', (m, want) => {
    expect(offsetText(m)).toBe(want);
  });
});

describe('zoneHint', () => {
  const winter = Date.UTC(2025, 0, 15, 12);
  const summer = Date.UTC(2025, 6, 15, 12);
  it.each([
    ['Asia/Shanghai', winter, '时间显示时区: Asia/Shanghai (UTC+8)'],
    ['Asia/Kolkata', winter, '时间显示时区: Asia/Kolkata (UTC+5:30)'],
    ['Asia/Kathmandu', winter, '时间显示时区: Asia/Kathmandu (UTC+5:45)'],
    ['UTC', winter, '时间显示时区: UTC (UTC+0)'],
    ['America/St_Johns', winter, '时间显示时区: America/St_Johns (UTC-3:30)'],
    ['America/New_York', summer, '时间显示时区: America/New_York (UTC-4)'],
    ['America/New_York', winter, '时间显示时区: America/New_York (UTC-5)'],
  ])('%s', (zone, at, want) => {
    expect(zoneHint(zone, at)).toBe(want);
  });
});

describe('formatInZone', () => {
  it('shows an instant in the display zone', () => {
    expect(formatInZone('2024-01-01T16:30:00Z', 'Asia/Shanghai')).toBe('2024-01-02 00:30');
    expect(formatInZone('2024-01-01T16:30:00+08:00', 'UTC', 'MM-DD HH:mm')).toBe('01-01 08:30');
  });
  it('writes "-" for an empty or broken value', () => {
    expect(formatInZone('', 'UTC')).toBe('-');
    expect(formatInZone(null, 'UTC')).toBe('-');
    expect(formatInZone('garbage', 'UTC')).toBe('-');
  });
});

it('instantTooltip has epoch ms and UTC', () => {
  expect(instantTooltip('2024-01-01T16:30:05.250+08:00')).toBe(
    'epoch ms: 1704097805250\nUTC: 2024-01-01 08:30:05',
  );
  expect(instantTooltip('')).toBe('');
});
