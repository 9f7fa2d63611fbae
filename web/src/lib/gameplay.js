// Figures of the gameplay page: rates, durations, battle-type labels and option shares.
export const BATTLE_LABELS = {
  oa_duel: '比武切磋（OA）',
  fight_scene: '单挑/复仇战',
  random_map: '历练地图',
  school_fight: '门派战',
  mutli_battle: '门派吞并战（多人）',
  sl_fight: '轮回战（爬塔）',
};

export const battleLabel = (btype) => BATTLE_LABELS[btype] ?? btype;

// round(100 × part / whole) followed by "%", or "-" when whole is 0.
function percent(part, whole) {
  return whole > 0 ? `${Math.round((100 * part) / whole)}%` : '-';
}

// Give-ups are not in the denominator.
export const winRate = (b) => percent(b.win || 0, (b.win || 0) + (b.lose || 0));
export const successRate = (d) => percent(d.success || 0, (d.success || 0) + (d.fail || 0));

export function completionRate(s) {
  const starts = s.starts || 0;
  if (starts <= 0) return '-';
  return `${Math.min(Math.round((100 * (s.ends || 0)) / starts), 100)}%`;
}

// "45秒", "2分5秒", "-" for 0.
export function durationText(avgSec) {
  const s = Math.round(Number(avgSec) || 0);
  if (s === 0) return '-';
  if (s < 60) return `${s}秒`;
  return `${Math.floor(s / 60)}分${s % 60}秒`;
}

// Bar width in percent of the largest, never under 2 %.
export function barPercent(value, max) {
  if (!max) return 2;
  return Math.max(2, (100 * value) / max);
}

// The options of each story from `choices`, with their share of the story's total.
export function optionsByStory(choices) {
  const byStory = new Map();
  for (const c of choices || []) {
    if (!byStory.has(c.story_id)) byStory.set(c.story_id, []);
    byStory.get(c.story_id).push(c);
  }
  const out = new Map();
  for (const [id, list] of byStory) {
    const total = list.reduce((a, c) => a + (c.count || 0), 0);
    out.set(
      id,
      list.map((c) => {
        const share = total > 0 ? Math.round((100 * (c.count || 0)) / total) : 0;
        return { option_id: c.option_id, count: c.count || 0, share, bar: Math.max(2, share) };
      }),
    );
  }
  return out;
}
