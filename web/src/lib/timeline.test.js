import { describe, expect, it } from 'vitest';
import {
  clientMillis,
  collapsed,
  dailyPoints,
  groupBySession,
  canOpenTimeline,
  isLong,
  markIndex,
  needsMorePages,
  percent,
  propsText,
  timelinePath,
} from './timeline';

const ev = (id, session, at) => ({ id, session_id: session, received_at: at });

describe('groupBySession', () => {
  it('keeps runs of one session together and the timeline order', () => {
    const events = [
      ev(6, 'b', '2025-03-29T12:05:00+08:00'),
      ev(5, 'b', '2025-03-29T12:04:00+08:00'),
      ev(4, 'a', '2025-03-29T12:03:00+08:00'),
      ev(3, 'b', '2025-03-29T12:02:00+08:00'),
      ev(2, '', '2025-03-29T12:01:00+08:00'),
      { id: 1, received_at: '2025-03-29T12:00:00+08:00' },
    ];
    const groups = groupBySession(events);
    expect(groups.map((g) => [g.session, g.events.map((e) => e.id)])).toEqual([
      ['b', [6, 5]],
      ['a', [4]],
      ['b', [3]],
      ['', [2, 1]],
    ]);
    expect(new Set(groups.map((g) => g.key)).size).toBe(4);
  });
  it.each([[null], [undefined], [[]], ['x']])('%j → no groups', (v) => {
    expect(groupBySession(v)).toEqual([]);
  });
});

describe('props', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    [{ a: 1 }, '{\n  "a": 1\n}'],
    [[], '[]'],
    ['not json', 'not json'],
  ])('%j', (props, want) => {
    expect(propsText(props)).toBe(want);
  });
  it('collapses many lines or many characters', () => {
    expect(isLong(propsText({ a: 1, b: 2 }))).toBe(false);
    const tall = propsText({ a: 1, b: 2, c: 3, d: 4, e: 5, f: 6 });
    expect(isLong(tall)).toBe(true);
    expect(collapsed(tall).split('\n')).toHaveLength(6);
    expect(collapsed(tall).endsWith('…')).toBe(true);
    const wide = 'x'.repeat(401);
    expect(isLong(wide)).toBe(true);
    expect(collapsed(wide)).toBe('x'.repeat(400) + '\n…');
  });
});

describe('clientMillis', () => {
  it.each([
    [1743220800, 1743220800000],
    [1743220800123, 1743220800123],
    [0, null],
    [-5, null],
    [null, null],
    ['1743220800', null],
    [Number.NaN, null],
  ])('%j → %j', (ts, want) => {
    expect(clientMillis(ts)).toBe(want);
  });
});

describe('markIndex', () => {
  const list = [ev(3, 's', '2025-03-29T12:02:00Z'), ev(2, 's', '2025-03-29T12:01:00Z'), ev(1, 's', '2025-03-29T12:00:00Z')];
  it.each([
    ['2025-03-29T12:03:00Z', 0],
    ['2025-03-29T20:01:00+08:00', 1], // the same instant as event 2: the mark goes above it
    ['2025-03-29T12:01:30Z', 1],
    ['2025-03-29T11:59:59Z', 3],
    ['garbage', -1],
  ])('%s → %d', (at, want) => {
    expect(markIndex(list, at)).toBe(want);
  });
  it('asks for more pages only while every loaded event is after the mark', () => {
    expect(needsMorePages(list, '2025-03-29T11:00:00Z', 'c')).toBe(true);
    expect(needsMorePages(list, '2025-03-29T11:00:00Z', null)).toBe(false);
    expect(needsMorePages(list, '2025-03-29T12:00:30Z', 'c')).toBe(false);
    expect(needsMorePages([], '2025-03-29T12:00:30Z', 'c')).toBe(false);
  });
});

describe('shares and points', () => {
  it.each([
    [0.5, '50.0%'],
    [1, '100.0%'],
    [0.12345, '12.3%'],
    [0, '0.0%'],
    ['x', '-'],
  ])('%j → %s', (share, want) => {
    expect(percent(share)).toBe(want);
  });
  it('turns daily counts into chart points', () => {
    expect(dailyPoints([{ date: '2025-03-29', count: 3 }, { date: '2025-03-30' }])).toEqual([
      { date: '2025-03-29', value: 3 },
      { date: '2025-03-30', value: 0 },
    ]);
    expect(dailyPoints(null)).toEqual([]);
  });
  it('escapes a device id into one path segment', () => {
    expect(timelinePath('a b?#')).toBe('/devices/a%20b%3F%23/events');
  });
  it.each([
    ['dev-1', true],
    ['a b', true],
    ['a/b', false],
    ['', false],
    [null, false],
  ])('timeline of %j: %s', (id, want) => {
    expect(canOpenTimeline(id)).toBe(want);
  });
});
