// Returns the inner text of the arg.index-th element matching arg.selector (its text content when
// it has no layout), or null when there is no such element.
function (arg) {
    const element = document.querySelectorAll(arg.selector)[arg.index];
    if (!element) {
        return null;
    }
    const text = element.innerText;
    return typeof text === 'string' ? text : (element.textContent || '');
}
