// The signed-in admin's profile, shared by the pages of the signed-in layout.
import { createContext, useContext } from 'react';

export const AdminContext = createContext({});
export const useAdmin = () => useContext(AdminContext);
