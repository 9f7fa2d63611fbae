// Replies shaped like the dashboard and feedback endpoints, for pages drawn from stand-in data.
export const OVERVIEW = {
  cache_ttl: 60,
  total_devices: 1234,
  new_today: 17,
  online_now: 7,
  active_today: 321,
  events_today: 9876,
  top_events: [
    { name: 'game_start', count: 420 },
    { name: 'battle_start', count: 300 },
    { name: 'a_very_long_event_name_that_keeps_going_and_going_past_the_column', count: 12 },
  ],
};

export const ERRORS = [
  {
    fp: 'fp-1',
    type: 'NullReferenceException',
    msg: 'Object reference not set to an instance of an object at BattleManager.Update() in the very long stack of frames',
    scene: 'Battle',
    sessions: 12,
    devices: 5,
    last_seen: '2025-03-04T09:30:00+08:00',
    versions: '1.0.8, 1.0.9',
  },
];

export function chartPoints(n, start = Date.UTC(2025, 0, 1)) {
  return Array.from({ length: n }, (_, i) => ({
    date: new Date(start + i * 86400000).toISOString().slice(0, 10),
    value: (i * 7) % 37,
  }));
}

export const GAMEPLAY = {
  battles: [
    { btype: 'oa_duel', win: 3, lose: 1, giveup: 1, total: 5, avg_sec: 125.4 },
    { btype: 'random_map', win: 2, lose: 0, giveup: 0, total: 2, avg_sec: 45 },
    { btype: 'mutli_battle', win: 0, lose: 0, giveup: 2, total: 2, avg_sec: 0 },
    { btype: 'brand_new', win: 1, lose: 1, giveup: 0, total: 2, avg_sec: 61 },
  ],
  dispatches: [{ oa: '谈判交涉', success: 2, fail: 1, total: 3 }],
  stories: [
    { story_id: 'story_qiyu_01', qiyu: 1, starts: 4, ends: 3 },
    { story_id: 'story_main_02', qiyu: 0, starts: 0, ends: 2 },
  ],
  choices: [
    { story_id: 'story_qiyu_01', option_id: 'opt_a', count: 3 },
    { story_id: 'story_qiyu_01', option_id: 'opt_b', count: 1 },
  ],
  progress_years: [
    { bucket: '第1年', devices: 10 },
    { bucket: '第2年', devices: 4 },
    { bucket: '10年+', devices: 1 },
  ],
  school_levels: [
    { bucket: '1级', devices: 8 },
    { bucket: '3级', devices: 2 },
  ],
};

export const FEEDBACK = {
  id: 7,
  device_id: 'device-abc-123',
  app_version: '1.0.9',
  platform: 'windows',
  category: 'bug',
  content: '战斗中切换武学偶尔卡死\n需要重启游戏',
  contact: 'qq:12345',
  save_summary: '第3年 春 门派等级3',
  log_tail: Array.from({ length: 40 }, (_, i) => `[${i}] log line`).join('\n'),
  screenshot_path: 'fb_0123456789abcdef0123456789abcdef.png',
  status: 'open',
  admin_note: '[2025-03-04 10:00:00] 运营: 已复现',
  created_at: '2025-03-04T09:30:00+08:00',
  updated_at: '2025-03-04T10:00:00+08:00',
};

export const envelope = (data) => ({ json: { code: 0, message: 'success', data } });
