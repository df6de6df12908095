import './harness.css';
import { mount } from 'svelte';
import NoteBodies from './NoteBodies.svelte';

// Anything a fixture manages to run records itself here; the test expects nothing.
window.__ran = [];
mount(NoteBodies, { target: document.getElementById('app') });
