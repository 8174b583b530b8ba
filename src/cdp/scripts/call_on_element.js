// Calls fn(element, arg) on the index-th element matching selector and returns
// {found: true, value} with its (awaited) result, or {found: false} when there is no such element.
async function (selector, index, fn, arg) {
    const element = document.querySelectorAll(selector)[index];
    if (!element) {
        return { found: false };
    }
    return { found: true, value: await fn(element, arg) };
}
