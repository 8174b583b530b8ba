// The page's last click record (an object), or null when none was written.
function lastPaginationClick(arg) {
  const record = window.__pelkLastPaginationClick;
  if (!record || typeof record !== 'object') return null;
  return {
    target: Number(record.target) || 0,
    href: String(record.href || ''),
    className: String(record.className || ''),
    beforeUrl: String(record.beforeUrl || ''),
    text: String(record.text || ''),
    at: Number(record.at) || 0
  };
}
