// Returns how many elements match the CSS selector `selector`.
function (selector) {
    return document.querySelectorAll(selector).length;
}
