// Returns the document's HTML: its doctype, when it has one, followed by the root element.
function () {
    const doctype = document.doctype ? new XMLSerializer().serializeToString(document.doctype) : '';
    const root = document.documentElement ? document.documentElement.outerHTML : '';
    return doctype ? doctype + '\n' + root : root;
}
