import { expect, it } from 'vitest';
import { passwordRules } from './password';

const validator = passwordRules[2].validator;

it.each([
  ['Abcdefg1', true],
  ['abcdefg1', false],
  ['ABCDEFG1', false],
  ['Abcdefgh', false],
])('%s has all three classes: %s', async (pw, ok) => {
  const r = validator(null, pw).then(
    () => true,
    (e) => (expect(e.message).toBe('需包含大写字母、小写字母和数字'), false),
  );
  expect(await r).toBe(ok);
});
