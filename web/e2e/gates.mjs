// Browser tests that need server endpoints this branch does not have yet run only once those
// endpoints exist: list the ready groups in CONSOLE_E2E_API ("dashboard,feedback,demo" or "all"),
// or flip them to true here when the endpoints are merged.
const READY = {
  dashboard: true, // GET /admin/api/dashboard/{overview,versions,errors,chart,gameplay}
  feedback: false, // /admin/api/feedbacks...
  demo: false, // POST and DELETE /admin/api/demo-data
};

const fromEnv = (process.env.CONSOLE_E2E_API || '').split(',').map((s) => s.trim());

export function ready(group) {
  return READY[group] || fromEnv.includes('all') || fromEnv.includes(group);
}

// A node:test `skip` option: false when every group is ready, else the reason.
export function needsApi(...groups) {
  const missing = groups.filter((g) => !ready(g));
  return missing.length ? `needs the ${missing.join(', ')} endpoints (CONSOLE_E2E_API)` : false;
}
