import { tick } from 'svelte';

// Closing a sheet or menu hands the focus back to the control that opened it, once the DOM has let
// go of the closed part.
export async function closeAndRefocus(close: () => void, opener: () => HTMLElement | null): Promise<void> {
  close();
  await tick();
  opener()?.focus();
}
