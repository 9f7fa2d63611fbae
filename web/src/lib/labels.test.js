// The server writes the console's labels into CSV downloads: its tables must be these, entry for entry.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, it } from 'vitest';
import { ACTION_TAGS, TARGETS } from './audit';
import { CATEGORY_TAGS, STATUS_TAGS } from './feedback';
import { BATTLE_LABELS } from './gameplay';
import { ROLE_TAGS } from './roles';

const root = fileURLToPath(new URL('../../../', import.meta.url));

// The {"key", "label"} pairs of the C++ table `name` in `file`.
function serverTable(file, name) {
  const text = readFileSync(root + file, 'utf8');
  const start = text.indexOf(`${name} = {{`);
  expect(start, `${name} in ${file}`).toBeGreaterThan(-1);
  const body = text.slice(start, text.indexOf('}};', start));
  return Object.fromEntries([...body.matchAll(/\{"([^"]+)",\s*"([^"]+)"\}/g)].map((m) => [m[1], m[2]]));
}

const labels = (tags) => Object.fromEntries(Object.entries(tags).map(([k, t]) => [k, t.label]));

it.each([
  ['internal/feedback/labels.cpp', 'kCategoryLabels', labels(CATEGORY_TAGS)],
  ['internal/feedback/labels.cpp', 'kStatusLabels', labels(STATUS_TAGS)],
  ['internal/auth/labels.cpp', 'kRoleLabels', labels(ROLE_TAGS)],
  ['internal/audit/labels.cpp', 'kActionLabels', labels(ACTION_TAGS)],
  ['internal/audit/labels.cpp', 'kTargetLabels', TARGETS],
  ['internal/dashboard/export.cpp', 'kBattleLabels', BATTLE_LABELS],
])('%s %s', (file, name, console) => {
  expect(serverTable(file, name)).toEqual(console);
});
