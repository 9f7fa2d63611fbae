// Texts of the overview page that depend on the reply.
export function cacheNote(cacheTtl) {
  if (cacheTtl === undefined || cacheTtl === null) return '';
  const ttl = Number(cacheTtl);
  const age = ttl >= 60 ? `${Math.round(ttl / 60)} 分钟` : `${ttl} 秒`;
  return `数据缓存 ${age}，可能存在延迟`;
}

export const figure = (v) => (v === undefined || v === null ? '-' : v);
