export { default as KeyDidAvatar } from './KeyDidAvatar.svelte';
export * from './identicon';
