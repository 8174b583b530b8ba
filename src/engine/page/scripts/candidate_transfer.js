// How a reader's records travel to the engine: one JSON text of arrays
// [href, title, text, pageIdentity, flags, matchSource], flags being 1 for isAd and 2 for
// matched, and pageIdentity null when the reader gives none. Every non-ASCII character costs
// six bytes on the wire, so the title and the tail of the page identity, which usually repeat
// a piece of the card's text, are given as its position there: title as [offset, length],
// pageIdentity as [head, offset, length]. Offsets count UTF-16 units. Where the piece does
// not occur in the text, the string itself travels.
//
// A declaration, placed in the reader's wrapper like the card rules.
// A record object that comes back from a reader's memo comes with its packed text, worked out once.
const pelkPackedRecords = new WeakMap();
function pelkPackCandidates(records) {
  const packed = [];
  for (const record of records) {
    let entry = pelkPackedRecords.get(record);
    if (entry === undefined) {
      entry = JSON.stringify(pelkPackCandidate(record));
      pelkPackedRecords.set(record, entry);
    }
    packed.push(entry);
  }
  // The same text as JSON.stringify of the list of entries.
  return '[' + packed.join(',') + ']';
}

function pelkPackCandidate(record) {
  const text = record.text;
  let title = record.title;
  if (title) {
    const at = text.indexOf(title);
    if (at !== -1) title = [at, title.length];
  }
  let identity = typeof record.pageIdentity === 'string' ? record.pageIdentity : null;
  if (identity) {
    // "ids:…|t:<title key>" or "txt:<title key>|<text>": the part after the marker.
    const marker = identity.indexOf('|t:');
    const split = marker !== -1 ? marker + 3 : identity.indexOf('|') + 1;
    if (split > 0 && split < identity.length) {
      const tail = identity.slice(split);
      const at = text.indexOf(tail);
      if (at !== -1) identity = [identity.slice(0, split), at, tail.length];
    }
  }
  const flags = (record.isAd ? 1 : 0) | (record.matched ? 2 : 0);
  return [record.href, title, text, identity, flags, record.matchSource];
}

// The answers of one resident reader, for the form that sends only what changed: an entry the
// caller already holds from the reader's last answer travels as its position in that answer.
// The answer is [id, base, entries], base being the id of the answer the positions point into
// ('' when every entry is whole); the caller names the answer it holds, and a caller that holds
// another one gets every entry whole.
function pelkAnswerLog() {
  return { last: null, count: 0, prefix: Math.random().toString(36).slice(2) };
}

function pelkPackChanges(records, known, log) {
  const previous = log.last !== null && known === log.last.id ? log.last : null;
  log.count += 1;
  const id = log.prefix + '.' + log.count;
  const positions = new Map();
  const parts = [];
  for (let index = 0; index < records.length; index += 1) {
    const record = records[index];
    let entry = pelkPackedRecords.get(record);
    if (entry === undefined) {
      entry = JSON.stringify(pelkPackCandidate(record));
      pelkPackedRecords.set(record, entry);
    }
    if (!positions.has(entry)) positions.set(entry, index);
    const before = previous !== null ? previous.positions.get(entry) : undefined;
    parts.push(before === undefined ? entry : String(before));
  }
  log.last = { id, positions };
  return '[' + JSON.stringify(id) + ',' + JSON.stringify(previous !== null ? previous.id : '') + ',[' +
    parts.join(',') + ']]';
}
