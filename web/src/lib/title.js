// The console's title: page title, login card and menu heading.
export const TITLE = '云岫集看板';
