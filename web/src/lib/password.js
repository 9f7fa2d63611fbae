// The password rule the server enforces, checked before anything is sent.
export const PASSWORD_PLACEHOLDER = '至少8位，含大写、小写字母和数字';

export const passwordRules = [
  { required: true, message: '请输入密码' },
  { min: 8, message: '密码至少8位' },
  {
    validator: (_, v) =>
      !v || (/[a-z]/.test(v) && /[A-Z]/.test(v) && /[0-9]/.test(v))
        ? Promise.resolve()
        : Promise.reject(new Error('需包含大写字母、小写字母和数字')),
  },
];
