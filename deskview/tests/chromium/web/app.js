window.appRan = true;
// An inline script the page adds later carries no hash of the policy and must not run.
const late = document.createElement('script');
late.textContent = 'window.lateInlineRan = true;';
document.head.appendChild(late);
