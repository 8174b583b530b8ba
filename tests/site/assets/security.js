// The security challenge page: sends the answer to the site, and goes back to the results once the
// challenge is solved (here or by the user in another way).
(function () {
  'use strict';
  var target = window.__captchaReturn || '/';
  var form = document.getElementById('captcha_form');
  var error = document.getElementById('captcha_error');
  var done = false;

  function leave() {
    if (done) return;
    done = true;
    location.replace(target);
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var answer = document.getElementById('rcpt_answer').value;
    fetch('/security/verify', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ answer: answer })
    }).then(function (response) { return response.json(); }).then(function (result) {
      if (result.ok) {
        leave();
      } else {
        error.hidden = false;
      }
    }).catch(function () { error.hidden = false; });
  });

  function poll() {
    fetch('/security/status', { credentials: 'same-origin' }).then(function (response) {
      return response.json();
    }).then(function (status) {
      if (status.cleared) {
        leave();
      } else {
        setTimeout(poll, 400);
      }
    }).catch(function () { setTimeout(poll, 800); });
  }
  setTimeout(poll, 400);
}());
