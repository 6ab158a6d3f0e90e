// The "Start Tollvane when I log in" switch: the desktop's own login entry, read and written
// through the dashboard's API. A failure leaves the switch where the entry really is.
import { h, clear, formError, toast } from './ui.js';
import { get, put } from './api.js';

// The last answer, shown at once when the page is drawn again, so the periodic refresh does not
// make the switch blink.
let known = null;

export function autostartCard() {
  const input = h('input', { type: 'checkbox', role: 'switch', id: 'autostart', disabled: true, 'aria-describedby': 'autostart-detail' });
  const detail = h('p', { class: 'switch-detail', id: 'autostart-detail' }, 'Reading the login entry…');
  const errorBox = h('div', { class: 'switch-error' });
  const card = h('div', { class: 'card card-pad autostart-card', id: 'autostart-card' },
    h('label', { class: 'switch' }, input, h('span', { class: 'switch-track', 'aria-hidden': 'true' }),
      h('span', { class: 'switch-label' }, 'Start Tollvane when I log in')),
    detail, errorBox);

  const show = (st) => {
    known = st;
    input.checked = !!st.enabled;
    input.disabled = false;
    clear(detail);
    if (st.enabled && !st.this_program) {
      detail.append('The login entry starts another copy of Tollvane: ', h('code', {}, st.command || '?'),
        '. Switch it off and on again to start this one instead.');
    } else if (st.enabled) {
      detail.append('Tollvane starts in the tray when you log in. The entry is ', h('code', {}, st.location), '.');
    } else {
      detail.append('Off: start Tollvane yourself when you need it.');
    }
    if (st.development_build) {
      detail.append(' ', h('span', { class: 'dev-note' }, 'This is a development build: the entry starts the program in its build folder.'));
    }
  };
  const fail = (e) => { clear(errorBox); errorBox.append(formError(e.message || String(e))); };

  input.addEventListener('change', async () => {
    const wanted = input.checked;
    input.disabled = true;
    clear(errorBox);
    try {
      const st = await put('/autostart', { enabled: wanted });
      show(st);
      toast(st.enabled ? 'Tollvane will start when you log in.' : 'Tollvane will no longer start when you log in.');
    } catch (e) {
      input.checked = !wanted;
      input.disabled = false;
      fail(e);
    }
  });
  if (known) show(known);
  get('/autostart').then(show, (e) => { detail.textContent = ''; fail(e); });
  return card;
}
