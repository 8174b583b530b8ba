// Returns true only while an operable security challenge is on screen: a challenge phrase in
// the body text, a visible answer field and a visible confirm button, all three. Phrases
// left behind in the document after a solved challenge are not enough on their own.
function securityChallengeVisible(arg) {
  const PHRASE = /보안 확인을 완료해 주세요|실제 사용자인지 확인하여|정답을 입력해\s*주세요|빈\s*칸을 채워주세요|영수증의 가게 위치는/;
  const ANSWER_HINT = /captcha|정답|보안|입력해/i;
  const CONFIRM_WORDS = ['확인', '인증', '완료'];

  // Bigger than 10 by 10 px, displayed, not hidden and not fully transparent.
  const visible = (element) => {
    const rect = element.getBoundingClientRect();
    if (!(rect.width > 10 && rect.height > 10)) return false;
    const style = window.getComputedStyle(element);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
    const opacity = style.opacity === '' ? 1 : Number(style.opacity);
    return Number.isNaN(opacity) || opacity > 0;
  };

  const bodyText = document.body ? String(document.body.innerText || '') : '';
  if (!PHRASE.test(bodyText)) return false;

  const answerField = Array.from(document.querySelectorAll('input')).some((input) => {
    if (!visible(input)) return false;
    const hint = ['name', 'id', 'placeholder', 'aria-label']
      .map((name) => input.getAttribute(name))
      .filter((value) => value !== null && value !== '')
      .join(' ');
    // The type property, so an input without a type attribute is a text field too.
    return ANSWER_HINT.test(hint) || input.type === 'text';
  });
  if (!answerField) return false;

  return Array.from(document.querySelectorAll('button,input[type="submit"],input[type="button"]')).some((button) => {
    if (!visible(button)) return false;
    let label = String(button.innerText || '').trim();
    if (!label) label = String(button.value || '').trim();
    return CONFIRM_WORDS.includes(label);
  });
}
