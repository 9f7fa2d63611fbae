// The console's local-storage keys and the signed-in admin kept under them.
export const TOKEN_KEY = 'admin_token';
export const INFO_KEY = 'admin_info';
export const LAST_PHONE_KEY = 'admin_last_phone';
export const PWD_NOTICE_KEY = 'pwd_notice_shown_for';
export const FEEDBACK_PAGE_SIZE_KEY = 'feedback_page_size';
export const AUDIT_PAGE_SIZE_KEY = 'audit_page_size';
export const ALERTS_PAGE_SIZE_KEY = 'alerts_page_size';

export function getToken() {
  return localStorage.getItem(TOKEN_KEY) || '';
}

export function getInfo() {
  try {
    const v = JSON.parse(localStorage.getItem(INFO_KEY) || 'null');
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

export function setInfo(info) {
  localStorage.setItem(INFO_KEY, JSON.stringify(info));
}

export function signIn(token, admin) {
  localStorage.setItem(TOKEN_KEY, token);
  setInfo(admin || {});
}

export function signOut() {
  localStorage.removeItem(TOKEN_KEY);
  localStorage.removeItem(INFO_KEY);
}
