export * from './types';
export * from './external';
export * from './site';
export * from './files';
