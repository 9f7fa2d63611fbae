// The display time zone shared by the signed-in pages.
import { createContext, useContext } from 'react';
import { DEFAULT_ZONE } from './time';

export const ZoneContext = createContext(DEFAULT_ZONE);
export const useZone = () => useContext(ZoneContext);
