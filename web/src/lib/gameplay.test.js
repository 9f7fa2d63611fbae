import { describe, expect, it } from 'vitest';
import { barPercent, battleLabel, completionRate, durationText, optionsByStory, successRate, winRate } from './gameplay';

describe('rates', () => {
  it.each([
    [{ win: 3, lose: 1, giveup: 10 }, '75%'],
    [{ win: 0, lose: 0, giveup: 4 }, '-'],
    [{ win: 2, lose: 1 }, '67%'],
    [{ win: 1, lose: 0 }, '100%'],
  ])('win rate %j → %s', (b, want) => expect(winRate(b)).toBe(want));

  it.each([
    [{ success: 1, fail: 2 }, '33%'],
    [{ success: 0, fail: 0 }, '-'],
  ])('success rate %j → %s', (d, want) => expect(successRate(d)).toBe(want));

  it.each([
    [{ starts: 4, ends: 3 }, '75%'],
    [{ starts: 2, ends: 5 }, '100%'],
    [{ starts: 0, ends: 3 }, '-'],
  ])('completion rate %j → %s', (s, want) => expect(completionRate(s)).toBe(want));
});

describe('durationText', () => {
  it.each([
    [0, '-'],
    [0.4, '-'],
    [45, '45秒'],
    [59.4, '59秒'],
    [59.6, '1分0秒'],
    [60, '1分0秒'],
    [125, '2分5秒'],
    [3725, '62分5秒'],
  ])('%d → %s', (sec, want) => expect(durationText(sec)).toBe(want));
});

it('labels known battle types and keeps unknown ones', () => {
  expect(battleLabel('mutli_battle')).toBe('门派吞并战（多人）');
  expect(battleLabel('sl_fight')).toBe('轮回战（爬塔）');
  expect(battleLabel('new_mode')).toBe('new_mode');
});

it('bars are at least 2 % wide', () => {
  expect(barPercent(1, 1000)).toBe(2);
  expect(barPercent(50, 100)).toBe(50);
  expect(barPercent(0, 0)).toBe(2);
});

it('option shares are normalised per story', () => {
  const m = optionsByStory([
    { story_id: 's1', option_id: 'a', count: 3 },
    { story_id: 's1', option_id: 'b', count: 1 },
    { story_id: 's2', option_id: 'x', count: 1 },
    { story_id: 's1', option_id: 'c', count: 0 },
  ]);
  expect(m.get('s1')).toEqual([
    { option_id: 'a', count: 3, share: 75, bar: 75 },
    { option_id: 'b', count: 1, share: 25, bar: 25 },
    { option_id: 'c', count: 0, share: 0, bar: 2 },
  ]);
  expect(m.get('s2')[0].share).toBe(100);
  expect(m.has('s3')).toBe(false);
});
