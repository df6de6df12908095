export * from './types';
export * from './external';
export * from './site';
export * from './files';
export * from './browser-pickers';
