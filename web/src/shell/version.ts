export const PRODUCT = 'Morvane';
export const VERSION = '1.1.34';
