// The product mutation probe's epoch (a number); 0 when the probe is not installed.
function readMutationEpoch(arg) {
  const probe = window.__pelkPageSyncProbe;
  if (!probe || typeof probe !== 'object') return 0;
  return Number(probe.epoch) || 0;
}
