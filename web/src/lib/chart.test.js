import { describe, expect, it } from 'vitest';
import { gridValues, labelIndices, pointX, scaleMax, shortDate } from './chart';

describe('scaleMax', () => {
  it.each([
    [[37], 40],
    [[1234], 2000],
    [[0, 0], 1],
    [[], 1],
    [[1], 1],
    [[10], 10],
    [[11], 20],
    [[99], 100],
    [[100], 100],
    [[101], 200],
    [[5, 9000, 3], 9000],
    [[9001], 10000],
  ])('%j → %d', (values, want) => {
    expect(scaleMax(values.map((value) => value))).toBe(want);
  });
});

describe('gridValues', () => {
  it('six lines at fifths of the scale', () => {
    expect(gridValues(40)).toEqual([0, 8, 16, 24, 32, 40]);
    expect(gridValues(1)).toEqual([0, 0.2, 0.4, 0.6, 0.8, 1]);
  });
});

describe('pointX', () => {
  it('puts a single point in the middle', () => {
    expect(pointX(0, 1, 50, 600)).toBe(350);
  });
  it('spreads points evenly from edge to edge', () => {
    expect([0, 1, 2].map((i) => pointX(i, 3, 50, 600))).toEqual([50, 350, 650]);
  });
});

describe('labelIndices', () => {
  it.each([
    [0, []],
    [1, [0]],
    [6, [0, 1, 2, 3, 4, 5]],
    [7, [0, 1, 2, 3, 4, 5, 6]],
    [14, [0, 2, 4, 6, 8, 10, 12, 13]],
    [15, [0, 2, 4, 6, 8, 10, 12, 14]],
    [31, [0, 4, 8, 12, 16, 20, 24, 28, 30]],
    [29, [0, 4, 8, 12, 16, 20, 24, 28]],
  ])('%d points → %j', (n, want) => {
    expect(labelIndices(n)).toEqual(want);
  });
});

it('shortDate writes MM-DD', () => {
  expect(shortDate('2025-03-04')).toBe('03-04');
});
