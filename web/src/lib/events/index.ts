export * from './envelope';
export * from './bus';
export * from './projection';
export * from './follow';
