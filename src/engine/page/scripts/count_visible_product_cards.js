// Counts the visible product cards that are not advertisements and reads nothing else.
// Returns a number. Cards are found as by the readers but not sorted, and only badge
// descendants and the ad label in the text mark an advertisement here: a card whose own
// class is the only ad sign counts as organic.
function countVisibleProductCards(arg) {
  let count = 0;
  for (const card of pelkFindCards()) {
    if (!pelkIsAdvertisement(card.element, pelkCollapse(card.rawText), true)) count += 1;
  }
  return count;
}
