// Role names, ranks and labels; a lower rank has more power.
const RANKS = { super_admin: 1, operator: 2, viewer: 3 };

// A missing or unknown role counts as a viewer.
export function roleRank(role) {
  return RANKS[role] ?? 3;
}

export const atLeastOperator = (role) => roleRank(role) <= 2;
export const isSuperAdmin = (role) => roleRank(role) === 1;

export const ROLE_TAGS = {
  super_admin: { label: '超级管理员', color: 'red' },
  operator: { label: '运营管理员', color: 'blue' },
  viewer: { label: '观察员', color: 'green' },
};

// Roles that the console may grant; a super admin is never created from here.
export const GRANTABLE_ROLES = [
  { value: 'operator', label: '运营管理员' },
  { value: 'viewer', label: '观察员' },
];
