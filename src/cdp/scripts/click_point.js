// Finds the arg.index-th element matching arg.selector, scrolls it into view when it is not fully
// visible, and tells where a mouse click would land on it:
//   {state: "ready", x, y}  the centre of its visible part, in viewport CSS pixels
//   {state: "missing"}      no such element
//   {state: "hidden"}       not rendered, invisible or of zero size
//   {state: "covered", by}  another element (tag name `by`) would receive the click
function (arg) {
    const element = document.querySelectorAll(arg.selector)[arg.index];
    if (!element) {
        return { state: 'missing' };
    }
    if (typeof element.checkVisibility === 'function' &&
        !element.checkVisibility({ visibilityProperty: true, opacityProperty: false })) {
        return { state: 'hidden' };
    }
    const firstBox = () => {
        // An inline element wrapped over lines has several boxes: take the first one with a size.
        for (const rect of element.getClientRects()) {
            if (rect.width > 0 && rect.height > 0) {
                return rect;
            }
        }
        return null;
    };
    let box = firstBox();
    if (!box) {
        return { state: 'hidden' };
    }
    const viewWidth = window.innerWidth || document.documentElement.clientWidth;
    const viewHeight = window.innerHeight || document.documentElement.clientHeight;
    const fullyVisible = box.top >= 0 && box.left >= 0 && box.bottom <= viewHeight && box.right <= viewWidth;
    if (!fullyVisible) {
        element.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
        box = firstBox();
        if (!box) {
            return { state: 'hidden' };
        }
    }
    const left = Math.max(box.left, 0);
    const right = Math.min(box.right, viewWidth);
    const top = Math.max(box.top, 0);
    const bottom = Math.min(box.bottom, viewHeight);
    if (right <= left || bottom <= top) {
        return { state: 'hidden' };
    }
    const x = (left + right) / 2;
    const y = (top + bottom) / 2;
    const hit = document.elementFromPoint(x, y);
    if (hit && hit !== element && !element.contains(hit)) {
        return { state: 'covered', by: hit.tagName.toLowerCase() };
    }
    return { state: 'ready', x, y };
}
